// The listener inside a forked test process, where the compat layer can fail a creation call or
// drop the tap's events, and can tell whether anything was left alive.
#include "app/listener.h"
#include "app/pollinterval.h"
#include "compat/testing/testing.h"
#include "core/tracker.h"
#include "process.h"
#include "tracking.h"
#include "xserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

namespace {

// Runs the listener in forked children whose compat layer is told, before runListener, which input
// to track, which creation call to fail and which event type to drop. Each child's exit status
// also reports whether compat objects outlived the run. The tests check that a failed set-up step
// prints only its case's output and exits with its status. They also check that closing standard
// input ends a run cleanly, and that with key-up events dropped the poll still reports releases.
constexpr int leftSomethingAlive = 99;
constexpr uint16_t macA = 0x00;

// Runs the listener in a child; its exit status is the listener's, or leftSomethingAlive.
Child forkListener(const char *listenFor, const char *failing = nullptr, uint32_t droppedType = 0) {
    // The three compat calls come before runListener so the faults are in place for every set-up
    // call; any object still alive replaces the listener's status with 99, so a leak fails the
    // status check even when the output matches.
    return forkChild([=] {
        startTracking(listenFor);
        compatFailCreation(failing);
        compatDropEventType(droppedType);
        int status = runListener();
        return compatLiveObjects() == 0 ? status : leftSomethingAlive;
    });
}

TEST(ListenerFaults, EveryFailedSetUpStepReleasesWhatExists) {
    struct Case {
        const char *failing;
        int status;
        const char *output;
    };
    const Case cases[] = {
        {"CGEventTapCreate", 77, "permission\n"}, {"CFMachPortCreateRunLoopSource", 1, ""},
        {"CFFileDescriptorCreate", 1, ""},        {"CFFileDescriptorCreateRunLoopSource", 1, ""},
        {"CFRunLoopTimerCreate", 1, ""},
    };
    // Each failure is tried once with "KeyA" to track and once with nullptr; only a failed
    // CGEventTapCreate prints anything ("permission", status 77), while the other failures end
    // silently with status 1.
    for (const char *mode : {"KeyA", static_cast<const char *>(nullptr)}) {
        for (const Case &c : cases) {
            Child child = forkListener(mode, c.failing);
            std::string output;
            // Stopping on "<timeout>" as well as "<eof>" keeps a hung child from blocking the
            // loop; its partial output is still compared.
            for (std::string line; (line = readLine(child)) != "<eof>" && line != "<timeout>";)
                output += line + "\n";
            EXPECT_EQ(output, c.output) << c.failing;
            EXPECT_EQ(waitChild(child), c.status) << c.failing;
            EXPECT_EQ(drainErrors(child), "");
        }
    }
}

TEST(ListenerFaults, AnOrderlyEndLeavesNothingAlive) {
    for (const char *mode : {"KeyA", static_cast<const char *>(nullptr)}) {
        Child child = forkListener(mode);
        ASSERT_EQ(readLine(child), "ready");
        if (mode != nullptr) {
            pressMacKey(macA);
            EXPECT_EQ(readLine(child), "down");
        }
        // Closing input while A is still held must produce the closing "up" before end of file;
        // the key is released only afterwards.
        closeInput(child);
        if (mode != nullptr) {
            EXPECT_EQ(readLine(child), "up");
        }
        EXPECT_EQ(readLine(child), "<eof>");
        EXPECT_EQ(waitChild(child), 0);
        if (mode != nullptr)
            releaseMacKey(macA);
    }
}

TEST(ListenerFaults, AMissedReleaseIsCaughtByThePoll) {
    Child child = forkListener("KeyA", nullptr, kCGEventKeyUp);
    ASSERT_EQ(readLine(child), "ready");
    for (int round = 0; round < 3; round++) {
        pressMacKey(macA);
        EXPECT_EQ(readLine(child), "down");
        auto released = std::chrono::steady_clock::now();
        releaseMacKey(macA);
        EXPECT_EQ(readLine(child), "up");
        auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - released);
        // Five poll intervals, for a loaded machine.
        EXPECT_LT(late.count(), 5 * pollInterval * 1e3)
            << "the poll took " << late.count() << " ms";
        // Each round's latency is recorded as its own property, so slow polls show in the test
        // report even when under the limit.
        RecordProperty("poll_latency_ms_" + std::to_string(round), late.count());
    }
    closeInput(child);
    EXPECT_EQ(readLine(child), "<eof>");
    EXPECT_EQ(waitChild(child), 0);
}

TEST(ListenerFaults, AnInitialHoldEndedUnseenIsCaughtByThePoll) {
    // A is pressed before the fork, so the listener starts with the key already held.
    pressMacKey(macA);
    Child child = forkListener("KeyA", nullptr, kCGEventKeyUp);
    ASSERT_EQ(readLine(child), "ready");
    releaseMacKey(macA); // dropped: only the poll can see it
    // The wait gives the poll time to see the dropped release before the next press.
    usleep(200 * 1000);
    pressMacKey(macA);
    EXPECT_EQ(readLine(child), "down");
    releaseMacKey(macA);
    EXPECT_EQ(readLine(child), "up");
    closeInput(child);
    EXPECT_EQ(waitChild(child), 0);
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);
    return RUN_ALL_TESTS();
}
