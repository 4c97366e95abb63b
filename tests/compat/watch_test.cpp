// Descriptor watches as the listener relies on them: one callback per enabling, also at end of file
// and for a closed descriptor, and their context's info retained once and released with them.
#include "looptesting.h"

namespace {

// With data waiting but callbacks never enabled, nothing but the 0.1 s stop can end the run, so
// its firing and a count of zero together show that a new watch starts silent.
TEST_F(DescriptorWatch, CallbacksStartDisabled) {
    Pipe pipe;
    pipe.send(1);
    WatchLog log;
    Watched watched = watchDescriptor(pipe.readEnd, recordCall, &log);
    {
        StopAfter stop(0.1);
        CFRunLoopRun();
        EXPECT_TRUE(stop.fired);
    }
    EXPECT_EQ(log.calls, 0);
    unwatch(watched);
}

// The ten bytes are never read, so the pipe stays readable the whole time; one call per round
// shows that each call disables the callbacks until they are enabled again.
TEST_F(DescriptorWatch, CallsBackOncePerEnabling) {
    Pipe pipe;
    pipe.send(10);
    WatchLog log;
    Watched watched = watchDescriptor(pipe.readEnd, recordCall, &log);
    // Enabling what is enabled already changes nothing: still one call.
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    for (int enabling = 1; enabling <= 2; ++enabling) {
        SCOPED_TRACE(enabling);
        // The first round uses the enabling made before the loop; only later rounds enable anew.
        if (enabling > 1)
            CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
        StopAfter stop(0.15);
        CFRunLoopRun();
        EXPECT_TRUE(stop.fired);
        EXPECT_EQ(log.calls, enabling) << "the data was left unread, yet one call per enabling";
        EXPECT_EQ(log.types, kCFFileDescriptorReadCallBack);
    }
    unwatch(watched);
}

TEST_F(DescriptorWatch, CallsBackForWritingWhenAskedTo) {
    Pipe pipe;
    WatchLog log;
    // An empty pipe's write end can be written at once, so the call should come right away and end
    // the run well before the guard.
    Watched watched = watchDescriptor(pipe.writeEnd, recordCallAndStop, &log);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorWriteCallBack);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.types, kCFFileDescriptorWriteCallBack);
    unwatch(watched);
}

struct InputCase {
    const char *name;
    size_t bytes;
    int calls; // one per 16 bytes read, and one for the end of file
};

void PrintTo(const InputCase &row, std::ostream *out) {
    *out << row.name;
}

class ListenerInput : public RunLoopTest, public testing::WithParamInterface<InputCase> {};

TEST_P(ListenerInput, IsConsumedThenEndOfFileStopsTheLoop) {
    const InputCase &row = GetParam();
    Pipe pipe;
    // Closing the write end before the run puts the end of file behind the data, so the last read
    // returns 0 rather than waiting.
    pipe.send(row.bytes);
    pipe.closeWrite();
    WatchLog log;
    log.fd = pipe.readEnd;
    Watched watched = watchDescriptor(pipe.readEnd, readLikeTheListener, &log);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    EXPECT_EQ(log.calls, row.calls);
    EXPECT_EQ(log.bytesRead, row.bytes);
    EXPECT_EQ(log.lastRead, 0) << "the last call reads the end of file";
    unwatch(watched);
}

// Worked from the count of 16 bytes a read: 40 bytes read as 16, 16 and 8, three calls plus the
// end of file gives 4; 1000 bytes give 62 full reads and one of 8, 63 plus one is 64; no bytes
// give the end-of-file call alone.
INSTANTIATE_TEST_SUITE_P(Amounts, ListenerInput,
                         testing::Values(InputCase{"ClosedAtOnce", 0, 1},
                                         InputCase{"OneByte", 1, 2}, InputCase{"OneRead", 16, 2},
                                         InputCase{"SeveralReads", 40, 4},
                                         InputCase{"Many", 1000, 64}),
                         [](const testing::TestParamInfo<InputCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(DescriptorWatch, InputArrivingInChunksIsAllRead) {
    Pipe pipe;
    WatchLog log;
    log.fd = pipe.readEnd;
    Watched watched = watchDescriptor(pipe.readEnd, readLikeTheListener, &log);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    // A writer that sends 5 bytes a tick and hangs up after the fourth.
    struct Writer {
        Pipe *pipe;
        int ticks = 0;
    } writer{&pipe};
    // Every 10 ms: ticks one to four each send 5 bytes, 20 in all, and the fourth hangs up after
    // its send, so the end of file comes after the last chunk; later ticks do nothing.
    CFRunLoopTimerRef timer = addTimer(
        0.01, 0.01,
        [](CFRunLoopTimerRef, void *info) {
            auto *writer = static_cast<Writer *>(info);
            if (++writer->ticks <= 4)
                writer->pipe->send(5);
            if (writer->ticks == 4)
                writer->pipe->closeWrite();
        },
        &writer);
    {
        // Only the listener's reading of the end of file ends this run; the guard firing would
        // mean some chunk or the hang-up was missed.
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    EXPECT_EQ(log.bytesRead, 20u);
    EXPECT_EQ(log.lastRead, 0);
    removeTimer(timer);
    unwatch(watched);
}

struct ClosedCase {
    const char *name;
    bool standardInput; // otherwise a pipe closed after its watch was enabled
};

void PrintTo(const ClosedCase &row, std::ostream *out) {
    *out << row.name;
}

class ClosedDescriptor : public RunLoopTest, public testing::WithParamInterface<ClosedCase> {};

// poll() reports a closed descriptor as POLLNVAL, not as readable: the loop must still call back,
// so that the read fails and the program stops, rather than spin without a call.
TEST_P(ClosedDescriptor, StillCallsBackAndTheReadFails) {
    const ClosedCase &row = GetParam();
    Pipe pipe;
    WatchLog log;
    int savedInput = -1;
    if (row.standardInput) {
        // A copy of standard input, at 3 or above and closed on exec, lets the test put it back
        // after closing it.
        savedInput = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(savedInput, 0);
        log.fd = STDIN_FILENO;
    } else {
        log.fd = pipe.readEnd;
    }
    Watched watched = watchDescriptor(log.fd, readLikeTheListener, &log);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    // The descriptor is closed only after its watch was enabled, so the loop holds a watch on a
    // number that is no longer open.
    if (row.standardInput)
        close(STDIN_FILENO);
    else
        pipe.closeRead();
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired) << "no callback for the closed descriptor";
    }
    // Standard input is put back from the copy straight after the run, and the copy closed, so
    // that what follows finds it open.
    if (row.standardInput) {
        dup2(savedInput, STDIN_FILENO);
        close(savedInput);
    }
    EXPECT_EQ(log.calls, 1);
    // The one call tried to read and got -1 with EBADF, the failure the program stops on.
    EXPECT_EQ(log.lastRead, -1);
    EXPECT_EQ(log.lastError, EBADF);
    unwatch(watched);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedDescriptor,
                         testing::Values(ClosedCase{"StandardInput", true},
                                         ClosedCase{"PipeClosedAfterEnabling", false}),
                         [](const testing::TestParamInfo<ClosedCase> &info) {
                             return std::string(info.param.name);
                         });

class InvalidatedWatch : public RunLoopTest, public testing::WithParamInterface<bool> {};

// Runs twice: the watch made with and without closing its descriptor when invalidated.
TEST_P(InvalidatedWatch, LeavesTheLoopAndClosesOnlyWhenAskedTo) {
    bool closeOnInvalidate = GetParam();
    Pipe pipe;
    pipe.send(1);
    WatchLog log;
    Watched watched = watchDescriptor(
        pipe.readEnd,
        [](CFFileDescriptorRef f, CFOptionFlags types, void *info) {
            recordCall(f, types, info);
            // Invalidating inside its own callback takes the watch out of the loop, which then has
            // nothing left.
            CFFileDescriptorInvalidate(f);
        },
        &log, closeOnInvalidate);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    double started = now();
    // The watch is all the loop has: once it leaves, the run returns by itself.
    CFRunLoopRun();
    EXPECT_LT(now() - started, guardSeconds);
    EXPECT_EQ(log.calls, 1);
    // The descriptor is closed only where the watch was made to close it.
    EXPECT_EQ(isOpen(pipe.readEnd), !closeOnInvalidate);
    // The pipe no longer holds this number once the watch has closed it.
    if (closeOnInvalidate)
        pipe.readEnd = -1;

    // Enabling an invalidated watch does nothing, and adding its source again neither.
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), watched.source, kCFRunLoopDefaultMode);
    CFRunLoopRun();
    EXPECT_EQ(log.calls, 1);
    // An invalidated watch gives no new run-loop source.
    EXPECT_EQ(CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, watched.watch, 0), nullptr);
    unwatch(watched);
}

INSTANTIATE_TEST_SUITE_P(CloseOnInvalidate, InvalidatedWatch, testing::Bool());

// Both pipes are readable in the same pass; whichever callback comes first invalidates the other
// and stops the loop.
TEST_F(DescriptorWatch, InvalidatedByAnEarlierCallbackOfThePassNeverFires) {
    Pipe first, second;
    first.send(1);
    second.send(1);
    struct Pair {
        WatchLog logs[2];
        CFFileDescriptorRef watches[2];
    } pair{};
    auto invalidateTheOther = [](CFFileDescriptorRef f, CFOptionFlags types, void *info) {
        auto *pair = static_cast<Pair *>(info);
        // The callback finds which watch it was called for by comparing it with the two stored.
        int self = f == pair->watches[0] ? 0 : 1;
        recordCall(f, types, &pair->logs[self]);
        CFFileDescriptorInvalidate(pair->watches[1 - self]);
        stopCurrentLoop();
    };
    Watched a = watchDescriptor(first.readEnd, invalidateTheOther, &pair);
    Watched b = watchDescriptor(second.readEnd, invalidateTheOther, &pair);
    // Stored before enabling, so the first callback can already find the other watch.
    pair.watches[0] = a.watch;
    pair.watches[1] = b.watch;
    CFFileDescriptorEnableCallBacks(a.watch, kCFFileDescriptorReadCallBack);
    CFFileDescriptorEnableCallBacks(b.watch, kCFFileDescriptorReadCallBack);
    CFRunLoopRun();
    EXPECT_EQ(pair.logs[0].calls + pair.logs[1].calls, 1);
    {
        // A second, timed run gives the invalidated watch every chance to fire; the total must
        // still be 1.
        StopAfter stop(0.1);
        CFRunLoopRun();
    }
    EXPECT_EQ(pair.logs[0].calls + pair.logs[1].calls, 1);
    unwatch(a);
    unwatch(b);
}

// A regular file, which epoll cannot watch, is always readable: the listener reads it to its end.
TEST_F(DescriptorWatch, ARegularFileIsReadToItsEnd) {
    char path[] = "/tmp/hold-watch-XXXXXX";
    // mkstemp fills in the six X's; unlinking at once leaves a file that only this descriptor
    // reaches.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, "forty bytes of what a host may send....\n", 40), 40);
    // The write left the offset at 40; back to the start, or the first read would find the end.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    WatchLog log;
    log.fd = fd;
    Watched watched = watchDescriptor(fd, readLikeTheListener, &log);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    EXPECT_EQ(log.bytesRead, 40u);
    EXPECT_EQ(log.lastRead, 0);
    // 16, 16 and 8 bytes, then the read of the end of file: 4 calls.
    EXPECT_EQ(log.calls, 4);
    unwatch(watched);
    close(fd);
}

// A watch made, while the loop runs, on the number of a descriptor that was watched and closed is
// a watch of the new descriptor: nothing of the closed one's is kept for it.
TEST_F(DescriptorWatch, ANewWatchOnAClosedWatchsNumberIsWatched) {
    struct Swap {
        Pipe first, second;
        Watched watched[2]{};
        WatchLog log;
        bool swapped = false;
    } swap;
    // Made to close its descriptor, so unwatching it frees the number for reuse.
    swap.watched[0] = watchDescriptor(swap.first.readEnd, recordCall, &swap.log, true);
    CFFileDescriptorEnableCallBacks(swap.watched[0].watch, kCFFileDescriptorReadCallBack);
    // A few passes with the first watch, then the swap from a timer.
    CFRunLoopTimerRef timer = addTimer(
        0.05, 0,
        [](CFRunLoopTimerRef, void *info) {
            auto *swap = static_cast<Swap *>(info);
            // The number is kept so the second pipe's read end can be moved onto it with dup2
            // after the first watch closed it.
            int number = swap->first.readEnd;
            unwatch(swap->watched[0]); // closes it
            swap->first.readEnd = -1;
            ASSERT_EQ(dup2(swap->second.readEnd, number), number);
            // The second pipe's original descriptor is closed, so only the reused number reaches
            // it.
            close(swap->second.readEnd);
            swap->second.readEnd = number;
            // The new watch stops the loop on its call; the first pipe never had data, so any call
            // counted came through the new watch.
            swap->watched[1] = watchDescriptor(number, recordCallAndStop, &swap->log);
            CFFileDescriptorEnableCallBacks(swap->watched[1].watch, kCFFileDescriptorReadCallBack);
            swap->second.send(1);
            swap->swapped = true;
        },
        &swap);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired) << "the new watch was never called back";
    }
    EXPECT_TRUE(swap.swapped);
    EXPECT_EQ(swap.log.calls, 1);
    removeTimer(timer);
    unwatch(swap.watched[1]);
}

TEST_F(DescriptorWatch, ContextInfoIsRetainedOnceAndReleasedWithTheWatch) {
    Pipe pipe;
    pipe.send(1);
    ContextLog log;
    CFFileDescriptorContext context{0, &log,
                                    [](void *info) -> void * {
                                        static_cast<ContextLog *>(info)->retains++;
                                        return info;
                                    },
                                    [](void *info) { static_cast<ContextLog *>(info)->releases++; },
                                    nullptr};
    CFFileDescriptorRef watch = CFFileDescriptorCreate(
        kCFAllocatorDefault, pipe.readEnd, false,
        [](CFFileDescriptorRef, CFOptionFlags, void *info) {
            static_cast<ContextLog *>(info)->seen = info;
            stopCurrentLoop();
        },
        &context);
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(log.retains, 1);
    CFRunLoopSourceRef source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, watch, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CFFileDescriptorEnableCallBacks(watch, kCFFileDescriptorReadCallBack);
    CFRunLoopRun();
    EXPECT_EQ(log.seen, &log);
    // Neither invalidating the watch nor releasing its source releases the info: that comes only
    // with the last release of the watch itself.
    CFFileDescriptorInvalidate(watch);
    CFRelease(source);
    EXPECT_EQ(log.releases, 0);
    CFRelease(watch);
    EXPECT_EQ(log.retains, 1);
    EXPECT_EQ(log.releases, 1);
}

} // namespace
