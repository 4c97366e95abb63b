/*
 * Tests the tracker by setting its global state directly, feeding it one notification at a time
 * through controlInput or releaseIfMissing, and capturing what it writes to standard output. Two
 * flags, held and waitForRelease, encode three states, and enter and current convert between those
 * flags and the State enum. A table of transitions gives, for each start state and notification,
 * the expected next state and printed line. Further tests cover scripts of notifications, capture
 * mode, counting mode and an output that fails. The tracker's state is global, so each test calls
 * resetTracker before setting any of it.
 */
#include "core/tracker.h"
#include "tracking.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

enum State { idle, waiting, heldDown };

const char *stateName(State s) {
    return s == idle ? "Idle" : s == waiting ? "Waiting" : "Held";
}

enum Notification {
    press,         // a fresh press, no modifier
    pressModified, // a press with Shift, Control, Option or Command down
    pressRepeat,   // an auto-repeat press
    release,
    releaseModified,
    pollDown,
    pollUp,
    otherPress, // another input's press and release
    otherRelease,
};

void enter(State s) {
    // Both flags are written every time, so at most one of them is ever set.
    held = s == heldDown;
    waitForRelease = s == waiting;
}

State current() {
    // Both flags set matches no row of the table; it is reported, and held then wins.
    EXPECT_FALSE(held && waitForRelease) << "held and waitForRelease both set";
    return held ? heldDown : waitForRelease ? waiting : idle;
}

// controlInput takes the name, then pressed, released, modified and repeat. The poll notifications
// go to releaseIfMissing, with true for pollDown and false for pollUp. otherPress and otherRelease
// pass the other input's name instead of the selected one.
void deliver(const char *name, const char *other, Notification n) {
    switch (n) {
    case press:
        return controlInput(name, true, false, false, false);
    case pressModified:
        return controlInput(name, true, false, true, false);
    case pressRepeat:
        return controlInput(name, true, false, false, true);
    case release:
        return controlInput(name, false, true, false, false);
    case releaseModified:
        return controlInput(name, false, true, true, false);
    case pollDown:
        return releaseIfMissing(true);
    case pollUp:
        return releaseIfMissing(false);
    case otherPress:
        return controlInput(other, true, false, false, false);
    case otherRelease:
        return controlInput(other, false, true, false, false);
    }
}

// What the host reads after one notification in one state.
std::string lineAfter(const char *name, const char *other, State from, Notification n,
                      State *next) {
    // The reset comes before selection and state are set, so every table row starts from the same
    // globals.
    resetTracker();
    selection = name;
    enter(from);
    // Only the delivery is captured, so the result is exactly what one notification wrote. For
    // example, {idle, press} yields "down\n".
    testing::internal::CaptureStdout();
    deliver(name, other, n);
    std::string out = testing::internal::GetCapturedStdout();
    *next = current();
    return out;
}

struct Transition {
    State from;
    Notification notification;
    bool mouse; // the selection is a mouse button rather than a key
    State to;
    const char *line;
};

// Modifiers refuse keys but not buttons. {idle, pressModified, key} stays idle, while the same row
// for a mouse button goes to heldDown. A release with a modifier down still ends a hold:
// {heldDown, releaseModified} writes "up\n".
const Transition transitions[] = {
    {waiting, press, false, waiting, ""},
    {waiting, pressModified, false, waiting, ""},
    {waiting, pressRepeat, false, waiting, ""},
    {waiting, press, true, waiting, ""},
    {waiting, pressModified, true, waiting, ""},
    {waiting, release, false, idle, ""},
    {waiting, releaseModified, true, idle, ""},
    {waiting, pollUp, false, idle, ""},
    {waiting, pollDown, false, waiting, ""},
    {waiting, otherPress, false, waiting, ""},
    {waiting, otherRelease, false, waiting, ""},
    {idle, press, false, heldDown, "down\n"},
    {idle, press, true, heldDown, "down\n"},
    {idle, pressModified, true, heldDown, "down\n"},
    {idle, pressModified, false, idle, ""},
    {idle, pressRepeat, false, idle, ""},
    {idle, pressRepeat, true, idle, ""},
    {idle, release, false, idle, ""},
    {idle, releaseModified, false, idle, ""},
    {idle, pollUp, false, idle, ""},
    {idle, pollDown, false, idle, ""},
    {idle, otherPress, false, idle, ""},
    {idle, otherRelease, true, idle, ""},
    {heldDown, press, false, heldDown, ""},
    {heldDown, pressModified, true, heldDown, ""},
    {heldDown, pressRepeat, false, heldDown, ""},
    {heldDown, release, false, idle, "up\n"},
    {heldDown, releaseModified, false, idle, "up\n"},
    {heldDown, releaseModified, true, idle, "up\n"},
    {heldDown, pollUp, false, idle, "up\n"},
    {heldDown, pollUp, true, idle, "up\n"},
    {heldDown, pollDown, false, heldDown, ""},
    {heldDown, otherPress, false, heldDown, ""},
    {heldDown, otherRelease, true, heldDown, ""},
};

TEST(Tracker, StateTable) {
    for (const Transition &t : transitions) {
        // Name and other are always of the same kind, so otherPress is another key for a key row
        // and another button for a mouse row.
        const char *name = t.mouse ? "MouseBack" : "KeyA";
        const char *other = t.mouse ? "MouseForward" : "KeyS";
        State next;
        std::string line = lineAfter(name, other, t.from, t.notification, &next);
        // The notification is traced by its enumerator value; release, for instance, shows as 3.
        SCOPED_TRACE(std::string(stateName(t.from)) + " " + name + " notification " +
                     std::to_string(t.notification));
        EXPECT_EQ(next, t.to) << "now " << stateName(next);
        EXPECT_EQ(line, t.line);
    }
}

// Drives a whole script of notifications and returns everything written.
std::string script(const char *name, std::initializer_list<Notification> notifications) {
    // No reset happens here, so the tracker's state carries over from one script into the next
    // call.
    testing::internal::CaptureStdout();
    for (Notification n : notifications)
        deliver(name, "KeyS", n);
    return testing::internal::GetCapturedStdout();
}

TEST(Tracker, ListenScripts) {
    // Tracing the first script: pressModified is refused and release writes nothing. Then press
    // writes "down", the repeats write nothing, releaseModified writes "up", and the final release
    // writes nothing. The second script starts from the idle state the first one left.
    resetTracker();
    selection = "KeyA";
    // Each modifier refuses A; a plain A holds, and its release counts even with Shift down.
    EXPECT_EQ(script("KeyA", {pressModified, release, press, pressRepeat, pressRepeat,
                              releaseModified, release}),
              "down\nup\n");
    // Shift+A refused; the repeats after Shift went up are refused too; the next fresh press holds.
    EXPECT_EQ(script("KeyA", {pressModified, pressRepeat, pressRepeat, release, press, release}),
              "down\nup\n");
    // The reset comes first because the selection changes; for a button, pressModified holds.
    resetTracker();
    selection = "MouseBack";
    EXPECT_EQ(script("MouseBack", {pressModified, release}), "down\nup\n");
}

TEST(Tracker, UnnamedInputIsIgnoredInEveryMode) {
    for (bool inCapture : {false, true}) {
        resetTracker();
        capture = inCapture;
        // In capture mode the selection is left unset, as capture runs with none.
        selection = inCapture ? nullptr : "KeyA";
        testing::internal::CaptureStdout();
        controlInput(nullptr, true, false, false, false);
        controlInput(nullptr, false, true, false, false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(held || assigned);
    }
}

TEST(Tracker, CaptureAssignsTheFirstPlainPressOnly) {
    struct Step {
        const char *name;
        bool pressed, released, modified, repeat;
        const char *line;
    };
    // Only the first press with modified false is assigned, even one marked as a repeat. Every
    // step before it and after it writes nothing, and held stays false throughout.
    const Step steps[] = {
        {"KeyA", true, false, true, false, ""},          // Shift+A is not assigned
        {"MouseBack", true, false, true, false, ""},     // nor a button with Command down
        {"KeyA", false, true, false, false, ""},         // releases never are
        {nullptr, true, false, false, false, ""},        // nor an unnamed key (F1, button 5)
        {"F9", true, false, false, true, "assign F9\n"}, // a plain repeat press is
        {"KeyB", true, false, false, false, ""},         // and nothing afterwards
        {"MouseMiddle", true, false, false, false, ""},
    };
    resetTracker();
    capture = true;
    for (const Step &s : steps) {
        testing::internal::CaptureStdout();
        controlInput(s.name, s.pressed, s.released, s.modified, s.repeat);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.line) << (s.name ? s.name : "none");
        EXPECT_FALSE(held);
    }
    EXPECT_TRUE(assigned);
}

TEST(Tracker, CaptureNeverReportsDownOrUp) {
    resetTracker();
    capture = true;
    // held is cleared explicitly so the final check shows that neither the press nor the polls set
    // it in capture mode.
    held = false;
    testing::internal::CaptureStdout();
    controlInput("MouseForward", true, false, false, false);
    controlInput("MouseForward", false, true, false, false);
    releaseIfMissing(false);
    releaseIfMissing(true);
    // The release and both polls write nothing, so the assign line is all that appears.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "assign MouseForward\n");
    EXPECT_FALSE(held);
}

TEST(Tracker, PollWithoutSelectionChangesNothing) {
    resetTracker();
    // With no selection after the reset, a poll must leave both held and waitForRelease as they
    // were set.
    held = true;
    releaseIfMissing(false);
    EXPECT_TRUE(held);
    resetTracker();
    waitForRelease = true;
    releaseIfMissing(false);
    EXPECT_TRUE(waitForRelease);
}

TEST(Tracker, TestingCountsInsteadOfWriting) {
    resetTracker();
    // While counting, nothing is written. Trace: press gives downs 1, release gives ups 1, press
    // gives downs 2, and releaseIfMissing(false) gives ups 2. The three report calls and the
    // capture press change neither count.
    setCounting(true);
    selection = "KeyA";
    testing::internal::CaptureStdout();
    controlInput("KeyA", true, false, false, false);
    controlInput("KeyA", false, true, false, false);
    controlInput("KeyA", true, false, false, false);
    releaseIfMissing(false);
    report("ready");
    report("downs");
    report("up ");
    capture = true;
    controlInput("KeyA", true, false, false, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(downs, 2u);
    EXPECT_EQ(ups, 2u);
    EXPECT_TRUE(assigned);

    // Once counting is switched off, report writes its text with a newline and the counts stay as
    // they were.
    setCounting(false);
    testing::internal::CaptureStdout();
    report("self-test ok");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "self-test ok\n");
    EXPECT_EQ(downs, 2u);
}

// Standard output as the line meets it: a device that is full (ENOSPC), a descriptor not open for
// writing (EBADF), a pipe whose reader is gone (EPIPE, SIGPIPE ignored). Each ends the output, and
// no later line is written even where one could be; only the gone reader is no failure.
TEST(Tracker, AnOutputThatFailsEndsTheOutputAndOnlyAGoneReaderIsNoFailure) {
    // open returns a descriptor or -1. failed is the value outputFailed must take after the press.
    struct Case {
        const char *name;
        int (*open)();
        bool failed;
    };
    const Case cases[] = {
        {"/dev/full", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, true},
        {"read-only /dev/null", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, true},
        {"a pipe without a reader",
         [] {
             int ends[2];
             if (pipe2(ends, O_CLOEXEC) != 0)
                 return -1;
             // With the read end closed, a write to the pipe fails with EPIPE.
             close(ends[0]);
             return ends[1];
         },
         false},
    };
    // SIGPIPE is ignored so the write into the reader-less pipe returns an error instead of ending
    // the test process. The previous handler is restored at the end.
    auto previous = signal(SIGPIPE, SIG_IGN);
    // The real standard output is kept so it can be put back after the cases replace it.
    int saved = dup(STDOUT_FILENO);
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        resetTracker();
        startTracking("KeyA");
        int output = row.open();
        ASSERT_GE(output, 0);
        dup2(output, STDOUT_FILENO);
        close(output);
        controlInput("KeyA", true, false, false, false);
        // The press still holds even though its "down" line could not be written.
        EXPECT_TRUE(held);
        EXPECT_TRUE(outputLost);
        EXPECT_EQ(outputFailed, row.failed);
        int ends[2];
        // Standard output now works and is nonblocking. If the release writes nothing, read finds
        // the pipe empty and returns -1 instead of waiting.
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        controlInput("KeyA", false, true, false, false);
        char line[8];
        EXPECT_EQ(read(ends[0], line, sizeof line), -1) << "a line after the output ended";
        close(ends[0]);
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    signal(SIGPIPE, previous);
    resetTracker();
}

} // namespace
