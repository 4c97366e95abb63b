// The loop itself: one per process, stopping from any callback, holding what is added, a run that
// does not nest, failed creations, idle waits that do not spin, interrupted and failing polls, and
// steady wake-ups that allocate nothing.
#include "looptesting.h"

namespace {

// With no source or timer in the loop, CFRunLoopRun must return rather than wait. Half a second is
// a loose bound that only catches a run that blocked.
TEST_F(Loop, ReturnsAtOnceWithNothingToRun) {
    double started = now();
    CFRunLoopRun();
    EXPECT_LT(now() - started, 0.5);

    // Nor with what was added and then invalidated before the run.
    Pipe pipe;
    WatchLog log;
    // The watch is never enabled, and the timer would tick every 10 ms. Both are invalidated
    // before the run, so both leave the loop, which is left with nothing to serve.
    Watched watched = watchDescriptor(pipe.readEnd, recordCall, &log);
    CFRunLoopTimerRef timer = addTimer(
        0.01, 0.01, [](CFRunLoopTimerRef, void *) {}, nullptr);
    CFFileDescriptorInvalidate(watched.watch);
    CFRunLoopTimerInvalidate(timer);
    started = now();
    CFRunLoopRun();
    EXPECT_LT(now() - started, 0.5);
    // These calls release the test's own references, so that TearDown finds no live compat object.
    removeTimer(timer);
    unwatch(watched);
}

// Repeated calls give the same pointer, and the live count stays at zero. The loop is therefore
// not counted among compat objects, and nothing here needs releasing.
TEST_F(Loop, TheLoopIsOneAndNotALiveObject) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    EXPECT_NE(loop, nullptr);
    EXPECT_EQ(CFRunLoopGetCurrent(), loop);
    EXPECT_EQ(compatLiveObjects(), 0);
}

// Selects which of the three kinds of source a ReadyItem registers.
enum class Kind { watch, timer, tap };

// Something that is ready as soon as the loop runs, and stops the loop when served.
struct ReadyItem {
    Kind kind;
    // Counts calls from a watch or timer callback; a tap's serves are counted in tap.serves
    // instead.
    int calls = 0;
    // Every item owns a pipe and a FakeTap, though only one kind uses them. As members they are
    // destroyed after the destructor body, so after the registration that points at them is gone.
    Pipe pipe;
    FakeTap tap;
    // These start with null pointers, so the destructor can tell which kind was set up.
    Watched watched{};
    Tapped tapped{};
    CFRunLoopTimerRef timer = nullptr;

    // Each kind is made ready before the run starts. Each is given this as its info pointer, which
    // is why copying is deleted below.
    explicit ReadyItem(Kind kind) : kind(kind) {
        switch (kind) {
        case Kind::watch:
            // The byte goes in first, so the descriptor is already readable at the loop's first
            // poll.
            pipe.send(1);
            watched = watchDescriptor(
                pipe.readEnd,
                [](CFFileDescriptorRef, CFOptionFlags, void *info) {
                    static_cast<ReadyItem *>(info)->calls++;
                    stopCurrentLoop();
                },
                this);
            // watchDescriptor adds the watch disabled; without enabling it the byte would never be
            // reported.
            CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
            break;
        case Kind::timer:
            // A delay of -1 puts the fire date one second in the past, so the timer is due at
            // once. An interval of 0 makes it fire once.
            timer = addTimer(
                -1, 0,
                [](CFRunLoopTimerRef, void *info) {
                    static_cast<ReadyItem *>(info)->calls++;
                    stopCurrentLoop();
                },
                this);
            break;
        case Kind::tap:
            // fakeTapOps' serve clears pending and, with stopWhenServed left at its default of
            // true, stops the loop.
            tap.pending = true;
            tapped = addTap(&tap);
            break;
        }
    }
    // Only what the constructor made is torn down: the other handles are still null.
    ~ReadyItem() {
        if (watched.watch != nullptr)
            unwatch(watched);
        if (timer != nullptr)
            removeTimer(timer);
        if (tapped.port != nullptr)
            removeTap(tapped);
    }
    ReadyItem(const ReadyItem &) = delete;
    ReadyItem &operator=(const ReadyItem &) = delete;

    // Only one of the two terms can be nonzero for a given kind, so the sum gives the serve count
    // without switching on kind.
    int served() const { return calls + tap.serves; }
};

struct StopCase {
    const char *name;
    Kind first;
    Kind second;
};

// Lets gtest print a row by its name in failure output.
void PrintTo(const StopCase &row, std::ostream *out) {
    *out << row.name;
}

class StopFromCallback : public RunLoopTest, public testing::WithParamInterface<StopCase> {};

// Both items are ready before the first run, and serving either one stops the loop. The first run
// must therefore end after exactly one serve, and the second run serves the other. Which one goes
// first is not checked.
TEST_P(StopFromCallback, ReturnsRightAfterThatCallback) {
    const StopCase &row = GetParam();
    ReadyItem first(row.first);
    ReadyItem second(row.second);
    // Captures by reference, so each call reads the current counts.
    auto total = [&] { return first.served() + second.served(); };
    StopAfter guard(guardSeconds);
    CFRunLoopRun();
    EXPECT_EQ(total(), 1) << "both were ready, but the stop came after the first";
    CFRunLoopRun();
    EXPECT_EQ(total(), 2) << "the next run serves the other";
    EXPECT_FALSE(guard.fired);
}

INSTANTIATE_TEST_SUITE_P(Pairs, StopFromCallback,
                         testing::Values(StopCase{"TwoWatches", Kind::watch, Kind::watch},
                                         StopCase{"TimerAndWatch", Kind::timer, Kind::watch},
                                         StopCase{"TapAndWatch", Kind::tap, Kind::watch},
                                         StopCase{"WatchAndTap", Kind::watch, Kind::tap},
                                         StopCase{"TapAndTimer", Kind::tap, Kind::timer}),
                         [](const testing::TestParamInfo<StopCase> &info) {
                             // The row's name becomes the test's suffix, for example
                             // Pairs/StopFromCallback.TapAndWatch.
                             return std::string(info.param.name);
                         });

// A run does not nest: asked for from a callback, it returns at once and the run under way goes
// on to serve what comes next.
TEST_F(Loop, ARunAskedForFromACallbackReturnsAtOnce) {
    // Holds what the callbacks record. later stays null if the first callback never reached the
    // second addTimer.
    struct Nest {
        bool innerReturned = false;
        bool outerWentOn = false;
        double innerSeconds = -1;
        CFRunLoopTimerRef later = nullptr;
    } nest;
    // A one-shot timer at 10 ms whose callback asks for a run from inside the one already under
    // way.
    CFRunLoopTimerRef timer = addTimer(
        0.01, 0,
        [](CFRunLoopTimerRef, void *info) {
            auto *nest = static_cast<Nest *>(info);
            double started = now();
            CFRunLoopRun();
            nest->innerSeconds = now() - started;
            nest->innerReturned = true;
            // Added after the inner run: only an outer run that went on can serve it.
            nest->later = addTimer(
                0.01, 0,
                [](CFRunLoopTimerRef, void *info) {
                    static_cast<Nest *>(info)->outerWentOn = true;
                    stopCurrentLoop();
                },
                nest);
        },
        &nest);
    StopAfter guard(guardSeconds);
    // The outer run can only end through the later timer's stop, or through the guard after
    // guardSeconds.
    CFRunLoopRun();
    EXPECT_TRUE(nest.innerReturned);
    EXPECT_LT(nest.innerSeconds, 0.01);
    EXPECT_TRUE(nest.outerWentOn);
    EXPECT_FALSE(guard.fired);
    // later is null when the inner callback never ran, so it is removed only if it was made.
    if (nest.later != nullptr)
        removeTimer(nest.later);
    // The one-shot timer has already fired; this drops the test's reference to it.
    removeTimer(timer);
}

TEST_F(Loop, HoldsWhatIsAddedUntilItLeaves) {
    Pipe pipe;
    WatchLog log;
    Watched watched = watchDescriptor(pipe.readEnd, recordCallAndStop, &log);
    CFRelease(watched.source); // the loop's reference keeps it
    struct Ticks {
        int calls = 0;
        Pipe *pipe;
    } ticks{0, &pipe};
    // Repeats every 5 ms. On its second firing it writes the byte that ends the run and
    // invalidates itself, so ticks.calls stops at 2.
    CFRunLoopTimerRef timer = addTimer(
        0.005, 0.005,
        [](CFRunLoopTimerRef timer, void *info) {
            auto *ticks = static_cast<Ticks *>(info);
            if (++ticks->calls == 2) {
                ticks->pipe->send(1);
                CFRunLoopTimerInvalidate(timer); // frees it: the loop had the last reference
            }
        },
        &ticks);
    // From here on the loop holds the only reference to the timer.
    CFRelease(timer);
    // The three are the watch (still held by the test), its source and the timer, both of the
    // latter held only by the loop.
    EXPECT_EQ(compatLiveObjects(), 3);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    {
        StopAfter guard(guardSeconds);
        // The guard's own timer is the fourth object.
        EXPECT_EQ(compatLiveObjects(), 4);
        // Ends when recordCallAndStop serves the byte the second tick wrote.
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    EXPECT_EQ(ticks.calls, 2);
    EXPECT_EQ(log.calls, 1);
    // Counted after the guard has released its timer, so the two left are the watch and its
    // source.
    EXPECT_EQ(compatLiveObjects(), 2) << "the timer went with its invalidation";
    CFFileDescriptorInvalidate(watched.watch);
    EXPECT_EQ(compatLiveObjects(), 1) << "the source went when it left the loop";
    // Drops the last reference to the watch, so the count returns to zero for TearDown.
    CFRelease(watched.watch);
}

TEST_F(Loop, FailedCreationReturnsNullAndCreatesNothing) {
    Pipe pipe;
    FakeTap tap;
    CFFileDescriptorRef watch =
        CFFileDescriptorCreate(kCFAllocatorDefault, pipe.readEnd, false, recordCall, nullptr);
    // compatCreateMachPort is not in the table, so it never fails here; the port is only an input
    // for CFMachPortCreateRunLoopSource.
    CFMachPortRef port = compatCreateMachPort(&fakeTapOps, &tap);
    ASSERT_NE(watch, nullptr);
    ContextLog contextLog;
    // The retain callbacks count into contextLog, so a creation that retained its context before
    // failing would show up as a changed count.
    CFFileDescriptorContext watchContext{0, &contextLog,
                                         [](void *info) -> void * {
                                             static_cast<ContextLog *>(info)->retains++;
                                             return info;
                                         },
                                         nullptr, nullptr};
    // The timer context's retain takes a const pointer, hence the const_cast to reach the counter.
    CFRunLoopTimerContext timerContext{0, &contextLog,
                                       [](const void *info) -> const void * {
                                           auto *log =
                                               static_cast<ContextLog *>(const_cast<void *>(info));
                                           log->retains++;
                                           return info;
                                       },
                                       nullptr, nullptr};
    // Each creation, named as the platform names it, and whether it returned something.
    struct Creation {
        const char *function;
        // Every entry shares one signature, so the loop below can call any of them with the same
        // four arguments; each lambda ignores what it does not use.
        CFTypeRef (*create)(CFFileDescriptorRef, CFMachPortRef, CFFileDescriptorContext *,
                            CFRunLoopTimerContext *);
    };
    const Creation creations[] = {
        {"CFFileDescriptorCreate",
         [](CFFileDescriptorRef, CFMachPortRef, CFFileDescriptorContext *context,
            CFRunLoopTimerContext *) -> CFTypeRef {
             return CFFileDescriptorCreate(kCFAllocatorDefault, 0, false, recordCall, context);
         }},
        {"CFFileDescriptorCreateRunLoopSource",
         [](CFFileDescriptorRef watch, CFMachPortRef, CFFileDescriptorContext *,
            CFRunLoopTimerContext *) -> CFTypeRef {
             return CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, watch, 0);
         }},
        {"CFMachPortCreateRunLoopSource",
         [](CFFileDescriptorRef, CFMachPortRef port, CFFileDescriptorContext *,
            CFRunLoopTimerContext *) -> CFTypeRef {
             return CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
         }},
        {"CFRunLoopTimerCreate",
         [](CFFileDescriptorRef, CFMachPortRef, CFFileDescriptorContext *,
            CFRunLoopTimerContext *context) -> CFTypeRef {
             // Due one second ahead with a one-second interval, so it is released long before it
             // could fire.
             return CFRunLoopTimerCreate(
                 kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 1, 1, 0, 0,
                 [](CFRunLoopTimerRef, void *) {}, context);
         }},
    };
    // Each creation in turn is made to fail, and every creation is tried while it does.
    for (const Creation &failing : creations) {
        SCOPED_TRACE(failing.function);
        compatFailCreation(failing.function);
        for (const Creation &creation : creations) {
            SCOPED_TRACE(creation.function);
            // Snapshots taken before each call, so the failing call can be shown to add no object
            // and no retain.
            long live = compatLiveObjects();
            int retains = contextLog.retains;
            CFTypeRef made = creation.create(watch, port, &watchContext, &timerContext);
            // Addresses identify the same table entry.
            if (&creation == &failing) {
                EXPECT_EQ(made, nullptr);
                EXPECT_EQ(compatLiveObjects(), live);
                EXPECT_EQ(contextLog.retains, retains) << "the context was retained";
            } else {
                // ASSERT ends the test at the first unexpected null; a null result could not be
                // passed to CFRelease.
                ASSERT_NE(made, nullptr) << "only the named creation fails";
                CFRelease(made);
            }
        }
        // Clearing takes nullptr. The failing creation is then retried, to show it works again.
        compatFailCreation(nullptr);
        CFTypeRef made = failing.create(watch, port, &watchContext, &timerContext);
        ASSERT_NE(made, nullptr) << "clearing the failure did not restore the creation";
        CFRelease(made);
    }
    CFRelease(watch);
    CFRelease(port);
}

// Waiting on a disabled watch, or one that has hung up, is no reason to wake.
TEST_F(Loop, IdleWatchesDoNotSpin) {
    // hungUp's write end is closed, so its read end reports hang-up. unread holds a byte. Neither
    // watch is ever enabled.
    Pipe hungUp, unread;
    hungUp.closeWrite();
    unread.send(1);
    WatchLog logs[2];
    Watched first = watchDescriptor(hungUp.readEnd, recordCall, &logs[0]);
    Watched second = watchDescriptor(unread.readEnd, recordCall, &logs[1]);
    // Thread CPU time: a loop woken over and over by these descriptors would burn it during the
    // 0.3 s wait.
    double cpuBefore = cpuSeconds();
    {
        // Nothing else stops this run, so the guard must be what ends it.
        StopAfter stop(0.3);
        CFRunLoopRun();
        EXPECT_TRUE(stop.fired);
    }
    // Under 0.05 s of CPU over 0.3 s of waiting.
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.05);
    EXPECT_EQ(logs[0].calls + logs[1].calls, 0);
    unwatch(first);
    unwatch(second);
}

// Signals cut the sleep short; the loop goes back to sleep until what it waited for.
TEST_F(Loop, InterruptedSleepIsResumed) {
    // A captureless lambda cannot reach a local counter, so the counter is static; atomic because
    // a signal handler updates it.
    static std::atomic<int> signals{0};
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) { signals++; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a signal ends the poll with EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // The first signal arrives after 3 ms and then every 3 ms, roughly 50 over the 0.15 s run;
    // more than 5 are required.
    itimerval every{{0, 3000}, {0, 3000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

    Pipe pipe;
    WatchLog log;
    Watched watched = watchDescriptor(pipe.readEnd, recordCall, &log);
    // The watch is enabled but the pipe is never written, so a signal must not be taken for
    // readiness.
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    double firedAt = 0;
    double created = now();
    CFRunLoopTimerRef timer = addTimer(
        0.15, 0,
        [](CFRunLoopTimerRef, void *info) {
            *static_cast<double *>(info) = now();
            stopCurrentLoop();
        },
        &firedAt);
    double cpuBefore = cpuSeconds();
    CFRunLoopRun();
    double cpuUsed = cpuSeconds() - cpuBefore;

    // Disarmed and the old handler restored before the checks, so no later test receives SIGALRM.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GT(signals.load(), 5);
    // Each interrupted wait must resume toward the same deadline, so the timer still fires at 0.15
    // s within the tolerances.
    EXPECT_GE(firedAt - created, 0.15 - early);
    EXPECT_LE(firedAt - created, 0.15 + late);
    EXPECT_EQ(log.calls, 0);
    EXPECT_LT(cpuUsed, 0.1);
    removeTimer(timer);
    unwatch(watched);
}

// Below the number of watched descriptors, the descriptor limit makes every poll fail, and the
// loop cannot make an epoll instance once it has to watch its descriptors afresh (as after a
// backend closed one). The loop must neither spin nor stop: timers keep their schedule, and the
// watches are served once polling works again.
TEST_F(Loop, FailingPollNeitherSpinsNorLosesTheWatches) {
    // Kept so the callback and the end of the test can restore the limit.
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    Pipe first, second;
    WatchLog logs[2];
    Watched a = watchDescriptor(first.readEnd, recordCallAndStop, &logs[0]);
    Watched b = watchDescriptor(second.readEnd, recordCallAndStop, &logs[1]);
    // wanted is 12 but only ten firings are recorded, so recordFiring never stops the loop. The
    // run ends when watch a is served.
    struct Failing {
        rlimit original;
        Pipe *pipe;
        Firings firings{12, 0};
        double cpuAtStart = 0;
        double cpuUsed = 0;
        double restoredAt = 0;
    } failing{original, &first};
    // Due at once, then every 20 ms.
    CFRunLoopTimerRef timer = addTimer(
        0, 0.02,
        [](CFRunLoopTimerRef timer, void *info) {
            auto *failing = static_cast<Failing *>(info);
            // count is the number of firings recorded so far. The branches therefore run on the
            // first call, the second call and the eleventh call.
            int count = failing->firings.count;
            if (count == 0) {
                // A one-descriptor limit is below the number already open. compatDescriptorClosed
                // then makes the loop rebuild its epoll instance, which now fails as well.
                rlimit one = failing->original;
                one.rlim_cur = 1;
                setrlimit(RLIMIT_NOFILE, &one);
                compatDescriptorClosed();
                failing->cpuAtStart = cpuSeconds();
            } else if (count == 1) {
                failing->pipe->send(1); // readable, but unseen while polling fails
            } else if (count == 10 && failing->restoredAt == 0) {
                // Covers about nine ticks, roughly 0.18 s, during which polling failed.
                failing->cpuUsed = cpuSeconds() - failing->cpuAtStart;
                setrlimit(RLIMIT_NOFILE, &failing->original);
                failing->restoredAt = now();
            }
            if (count < 10)
                recordFiring(timer, &failing->firings);
        },
        &failing);
    CFFileDescriptorEnableCallBacks(a.watch, kCFFileDescriptorReadCallBack);
    CFFileDescriptorEnableCallBacks(b.watch, kCFFileDescriptorReadCallBack);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    // Restored again in case the guard ended the run before the callback did.
    setrlimit(RLIMIT_NOFILE, &original);
    // at[9] below is only meaningful once ten firings have been recorded.
    ASSERT_EQ(failing.firings.count, 10);
    EXPECT_GT(failing.restoredAt, 0);
    EXPECT_LT(failing.cpuUsed, 0.05) << "the loop spun while poll failed";
    // Ten firings 20 ms apart span nine intervals, 0.18 s.
    EXPECT_LT(failing.firings.at[9] - failing.firings.at[0], 9 * 0.02 + late)
        << "timers were held up by the failing poll";
    EXPECT_EQ(logs[0].calls, 1);
    EXPECT_GE(logs[0].at, failing.restoredAt);
    // Once polling works again, the byte sent on the second tick must be served within 0.1 s plus
    // the lateness bound.
    EXPECT_LT(logs[0].at - failing.restoredAt, 0.1 + late);
    removeTimer(timer);
    unwatch(a);
    unwatch(b);
}

// Once running, a wake-up (descriptor, port or timer) costs no allocation.
TEST_F(Loop, SteadyWakeUpsAllocateNothing) {
    // Everything the callbacks touch sits in one struct, so a single info pointer reaches all of
    // it.
    struct Steady {
        Pipe pipe;
        FakeTap tap;
        int ticks = 0;
        int reads = 0;
        long allocationsAtStart = 0;
    } steady;
    // The tap must stay served across many ticks without ending the run.
    steady.tap.stopWhenServed = false;
    Watched watched = watchDescriptor(
        steady.pipe.readEnd,
        [](CFFileDescriptorRef f, CFOptionFlags, void *info) {
            auto *steady = static_cast<Steady *>(info);
            char byte;
            // Drains the non-blocking pipe until read stops returning a byte. The watch is then
            // re-enabled, because each enable gives one callback.
            while (read(steady->pipe.readEnd, &byte, 1) == 1)
                steady->reads++;
            CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
        },
        &steady);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    Tapped tapped = addTap(&steady.tap);
    // Ticks every millisecond. The first 20 ticks let the loop settle before counting begins.
    CFRunLoopTimerRef timer = addTimer(
        0.001, 0.001,
        [](CFRunLoopTimerRef, void *info) {
            auto *steady = static_cast<Steady *>(info);
            ++steady->ticks;
            if (steady->ticks == 20) {
                steady->allocationsAtStart = countedAllocations();
                countAllocations(true);
            }
            // Pipe::send writes from a static buffer, so this tick adds no allocation of its own.
            // The tap has something pending on every third tick.
            steady->pipe.send(1);
            steady->tap.pending = steady->ticks % 3 == 0;
            // Counting stops inside the callback, before the run returns, so nothing done after
            // the run is counted.
            if (steady->ticks == 200) {
                countAllocations(false);
                stopCurrentLoop();
            }
        },
        &steady);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    // Repeated in case the guard ended the run before tick 200.
    countAllocations(false);
    EXPECT_EQ(steady.ticks, 200);
    // 180 ticks pass under counting, each sending one byte and every third making the tap pending;
    // the bounds are loose.
    EXPECT_GT(steady.reads, 100);
    EXPECT_GT(steady.tap.serves, 20);
    EXPECT_EQ(countedAllocations() - steady.allocationsAtStart, 0);
    removeTimer(timer);
    removeTap(tapped);
    unwatch(watched);
}

} // namespace
