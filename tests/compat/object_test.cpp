// Reference counting, failure injection and the clocks under every compat object.
#include "compat/CoreFoundation.h"
#include "compat/internal.h"
#include "compat/testing/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

// Records how often its port's close operation ran and whether the port was still valid at that
// moment.
struct Backend {
    int closes = 0;
    bool validWhenClosed = true;
};

Backend *backendOf(CFMachPortRef port) {
    return static_cast<Backend *>(port->backend);
}

// The entries give the descriptor, whether anything is pending, the wake time, serving and
// closing. Only closing does anything here.
const CompatPortOps countingOps = {
    [](CFMachPortRef) { return -1; },
    [](CFMachPortRef) { return false; },
    [](CFMachPortRef) { return 0.0; },
    [](CFMachPortRef) {},
    [](CFMachPortRef port) {
        backendOf(port)->closes++;
        // Records valid at the moment of close, so the test can show the port is already marked
        // invalid when its backend closes.
        backendOf(port)->validWhenClosed = port->valid;
    },
};

TEST(Objects, EveryReferenceMustBeReleasedBeforeTheObjectGoes) {
    ASSERT_EQ(compatLiveObjects(), 0);
    Backend backend;
    CFMachPortRef port = compatCreateMachPort(&countingOps, &backend);
    EXPECT_EQ(compatLiveObjects(), 1);
    EXPECT_TRUE(port->valid);
    EXPECT_EQ(port->backend, &backend);

    // A second reference taken through the embedded object: the first release must leave the port
    // alive and unclosed.
    compatRetain(&port->object);
    CFRelease(port);
    EXPECT_EQ(compatLiveObjects(), 1);
    EXPECT_EQ(backend.closes, 0);

    // The last reference closes the backend exactly once and frees the port.
    CFRelease(port);
    EXPECT_EQ(compatLiveObjects(), 0);
    EXPECT_EQ(backend.closes, 1);
    EXPECT_FALSE(backend.validWhenClosed);
}

TEST(ObjectsDeathTest, ReleasingNullCrashesAsOnThePlatform) {
    // The empty pattern accepts any output, so only the crash itself is checked.
    EXPECT_DEATH(CFRelease(nullptr), "");
}

TEST(Objects, OnlyTheNamedCreationFailsUntilCleared) {
    EXPECT_FALSE(compatCreationFails("CFRunLoopTimerCreate"));
    compatFailCreation("CFRunLoopTimerCreate");
    EXPECT_TRUE(compatCreationFails("CFRunLoopTimerCreate"));
    EXPECT_FALSE(compatCreationFails("CFFileDescriptorCreate"));
    // A prefix of the failing name does not match; only the whole name does.
    EXPECT_FALSE(compatCreationFails("CFRunLoopTimer"));

    // Naming another creation replaces the first, so one name fails at a time.
    compatFailCreation("CFFileDescriptorCreate");
    EXPECT_FALSE(compatCreationFails("CFRunLoopTimerCreate"));
    EXPECT_TRUE(compatCreationFails("CFFileDescriptorCreate"));

    compatFailCreation(nullptr);
    EXPECT_FALSE(compatCreationFails("CFFileDescriptorCreate"));
}

TEST(Clocks, AbsoluteTimeCountsFromTheStartOf2001) {
    // 2001-01-01 00:00:00 GMT is 978307200 seconds after the Unix epoch.
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    double expected = static_cast<double>(wall.tv_sec) + wall.tv_nsec * 1e-9 - 978307200.0;
    EXPECT_NEAR(CFAbsoluteTimeGetCurrent(), expected, 0.5);
}

TEST(Clocks, MonotonicTimeIsTheSystemsMonotonicClockInSeconds) {
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    double first = compatMonotonicNow();
    double second = compatMonotonicNow();
    EXPECT_NEAR(first, static_cast<double>(before.tv_sec) + before.tv_nsec * 1e-9, 0.5);
    // Two successive readings must never go backwards.
    EXPECT_LE(first, second);
}

} // namespace
