// A tap's port in the run loop: served when its backend has something to serve, never once it is
// invalidated, and kept by its source until both are released.
#include "looptesting.h"

namespace {

// One reason for serving per row. earliest is when the serve is expected, measured from the run's
// start.
struct ServeCase {
    const char *name;
    bool readable;
    bool pending;
    double wakeDelay; // 0 for none
    double earliest;  // seconds after the run starts
};

void PrintTo(const ServeCase &row, std::ostream *out) {
    *out << row.name;
}

class PortServing : public RunLoopTest, public testing::WithParamInterface<ServeCase> {};

// Each row sets exactly one reason. Serving stops the loop, since stopWhenServed defaults to true,
// and must happen once within the early and late bounds.
TEST_P(PortServing, HappensWhenThereIsSomethingToServe) {
    const ServeCase &row = GetParam();
    Pipe pipe;
    FakeTap tap;
    tap.fd = pipe.readEnd;
    tap.pending = row.pending;
    if (row.readable)
        pipe.send(3);
    double started = now();
    // A wakeDelay of 0 leaves wakeAt at 0, which means no wake time.
    if (row.wakeDelay > 0)
        tap.wakeAt = started + row.wakeDelay;
    Tapped tapped = addTap(&tap);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    EXPECT_EQ(tap.serves, 1);
    EXPECT_GE(tap.servedAt - started, row.earliest - early);
    EXPECT_LE(tap.servedAt - started, row.earliest + late);
    removeTap(tapped);
    // removeTap invalidates and releases both references, and the backend is closed once.
    EXPECT_EQ(tap.closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Reasons, PortServing,
                         testing::Values(ServeCase{"DescriptorReadable", true, false, 0, 0},
                                         ServeCase{"EventsAlreadyQueued", false, true, 0, 0},
                                         ServeCase{"WakeTimeReached", false, false, 0.1, 0.1}),
                         [](const testing::TestParamInfo<ServeCase> &info) {
                             return std::string(info.param.name);
                         });

// fd stays -1 and nothing is pending, so the 50 ms wake time is the only reason to serve.
TEST_F(TapPort, WithoutDescriptorItIsServedByItsWakeTimeAlone) {
    FakeTap tap;
    double started = now();
    tap.wakeAt = started + 0.05;
    Tapped tapped = addTap(&tap);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    EXPECT_EQ(tap.serves, 1);
    EXPECT_GE(tap.servedAt - started, 0.05 - early);
    removeTap(tapped);
}

// A backend that closes the descriptor its port gave the loop says so, and the loop then watches
// the one it gives next, even under the same number.
TEST_F(TapPort, ADescriptorReplacedUnderTheSameNumberIsWatched) {
    struct Replacing {
        Pipe first, second;
        int serves = 0;
    } replacing;
    // Static because the port keeps a pointer to its ops. The null entries leave out pending, wake
    // time and close.
    static const CompatPortOps replacingOps = {
        [](CFMachPortRef port) { return static_cast<Replacing *>(port->backend)->first.readEnd; },
        nullptr,
        nullptr,
        [](CFMachPortRef port) {
            auto *replacing = static_cast<Replacing *>(port->backend);
            // A second serve can only come from the new descriptor, so it ends the run.
            if (++replacing->serves > 1) {
                stopCurrentLoop();
                return;
            }
            // The second pipe's read end is moved onto the first's number, and its write end goes
            // along. first then stands for the second pipe, and the old write end is closed.
            int number = replacing->first.readEnd;
            replacing->first.closeRead();
            // Tells the loop the descriptor it was given is gone, so it watches afresh whatever
            // the port gives next.
            compatDescriptorClosed();
            ASSERT_EQ(dup2(replacing->second.readEnd, number), number);
            close(replacing->second.readEnd);
            replacing->second.readEnd = -1;
            replacing->first.readEnd = number; // the second pipe's, now
            replacing->first.closeWrite();
            replacing->first.writeEnd = replacing->second.writeEnd;
            replacing->second.writeEnd = -1;
            // Makes the reused number readable, which brings the second serve.
            replacing->first.send(1);
        },
        nullptr,
    };
    CFMachPortRef port = compatCreateMachPort(&replacingOps, &replacing);
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    replacing.first.send(1);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired) << "the new descriptor was never watched";
    }
    EXPECT_EQ(replacing.serves, 2);
    // The ops have no close entry, so releasing asks nothing of the backend.
    CFMachPortInvalidate(port);
    CFRelease(source);
    CFRelease(port);
}

TEST_F(TapPort, InvalidatedPortIsNeverServedAndItsSourceLeavesTheLoop) {
    Pipe pipe;
    pipe.send(1);
    FakeTap tap;
    tap.fd = pipe.readEnd;
    Tapped tapped = addTap(&tap);
    // Invalidated before any run, while the pipe is already readable.
    CFMachPortInvalidate(tapped.port);
    EXPECT_FALSE(tapped.port->valid);
    // The port and its source are still held by the test.
    EXPECT_EQ(compatLiveObjects(), 2) << "invalidation frees nothing the program holds";
    double started = now();
    CFRunLoopRun(); // the source was all the loop had
    EXPECT_LT(now() - started, guardSeconds);
    EXPECT_EQ(tap.serves, 0);
    // An invalidated port gives no source.
    EXPECT_EQ(CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tapped.port, 0), nullptr);
    CFRelease(tapped.source);
    // Releasing the source alone leaves the port alive; the close comes with the test's last
    // reference to the port.
    EXPECT_EQ(tap.closes, 0);
    CFRelease(tapped.port);
    EXPECT_EQ(tap.closes, 1);
}

// Serving invalidates the port. With stopWhenServed false, the run ends only because its source
// leaves the loop, which then has nothing left.
TEST_F(TapPort, InvalidatedWhileServedTheRunEnds) {
    FakeTap tap;
    tap.pending = true;
    tap.stopWhenServed = false;
    tap.invalidateWhenServed = true;
    Tapped tapped = addTap(&tap);
    double started = now();
    CFRunLoopRun();
    EXPECT_LT(now() - started, guardSeconds);
    EXPECT_EQ(tap.serves, 1);
    removeTap(tapped);
    EXPECT_EQ(tap.closes, 1);
}

TEST_F(TapPort, TheSourceKeepsThePortUntilBothAreReleased) {
    FakeTap tap;
    CFMachPortRef port = compatCreateMachPort(&fakeTapOps, &tap);
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
    ASSERT_NE(source, nullptr);
    // A port has one source; asking again gives it with another reference.
    CFRunLoopSourceRef again = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
    EXPECT_EQ(again, source);
    // Two objects, not three: the second call gave the same source.
    EXPECT_EQ(compatLiveObjects(), 2);
    CFRelease(again);
    CFRelease(port);
    EXPECT_EQ(tap.closes, 0) << "the source still holds the port";
    EXPECT_EQ(compatLiveObjects(), 2);
    CFRelease(source);
    EXPECT_EQ(tap.closes, 1);
}

} // namespace
