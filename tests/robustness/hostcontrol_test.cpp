// What a host may do to the listener's pipes and process beyond opening and closing them: make
// them non-blocking, read slowly or not at all, stop reading with SIGPIPE ignored, and send the
// signals that stop a child. No line is lost or doubled, and the listener ends in order, as at
// the end of its input, whenever nobody is left to read it or it is told to stop.
#include "robust.h"
#include "xserver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t macSpace = 0x31;
constexpr int smallPipe = 4096; // one page: a host that does not read fills it within 1,024 lines
// Far above the 50 ms of a poll tick, far below a wedge.
constexpr double endBoundMs = 2000;

class HostControl : public ::testing::Test {
  protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// True when the child is still running.
bool running(const Child &child) {
    int status = 0;
    return waitpid(child.pid, &status, WNOHANG) == 0;
}

// Many listeners on one non-blocking pipe race for every chunk the host writes: all but one of
// them find nothing to read (EAGAIN), which is no end of their input.
TEST_F(HostControl, ListenersSharingANonBlockingInputRunUntilItEnds) {
    constexpr int count = 10;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    setNonBlocking(ends[0]);
    std::vector<Child> children;
    for (int index = 0; index < count; ++index) {
        children.push_back(startListenerWith(streams(ends[0]), {"--listen", "Space"}));
        ASSERT_EQ(readLine(children.back(), 10000), "ready");
    }
    close(ends[0]);
    for (int chunk = 0; chunk < 200; ++chunk) {
        ASSERT_EQ(write(ends[1], "data\n", 5), 5);
        usleep(2000);
    }
    usleep(200000);
    for (int index = 0; index < count; ++index)
        EXPECT_TRUE(running(children[index])) << "listener " << index << " ended early";
    pressMacKey(macSpace);
    releaseMacKey(macSpace);
    for (Child &child : children) {
        EXPECT_EQ(readLine(child), "down");
        EXPECT_EQ(readLine(child), "up");
    }
    close(ends[1]);
    for (Child &child : children) {
        EXPECT_EQ(readLine(child, 5000), "<eof>");
        EXPECT_EQ(waitChild(child), 0);
        EXPECT_EQ(drainErrors(child), "");
    }
}

// The listener is far faster than a host that reads now and then: with a small non-blocking
// pipe, every line still arrives, whole and in turn, however long the host takes.
TEST_F(HostControl, ANonBlockingOutputLosesNoLineToASlowReader) {
    constexpr int pairs = 1500;
    int input[2], output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(output[1], F_SETPIPE_SZ, smallPipe), smallPipe);
    setNonBlocking(output[1]);
    Child child = startListenerWith(streams(input[0], output[1]), {"--listen", "Space"});
    close(input[0]);
    close(output[1]);
    child.input = input[1];
    child.output = output[0];
    ASSERT_EQ(readLine(child, 10000), "ready");
    for (int pair = 0; pair < pairs; ++pair) {
        pressMacKey(macSpace);
        releaseMacKey(macSpace);
    }
    int lines = 0;
    std::string line, broken;
    while (lines < 2 * pairs && (line = readLine(child, 5000)) != "<timeout>") {
        if (line != (lines % 2 == 0 ? "down" : "up") && broken.empty())
            broken = "line " + std::to_string(lines) + " is \"" + line + "\"";
        ++lines;
    }
    EXPECT_EQ(lines, 2 * pairs);
    EXPECT_EQ(broken, "");
    EXPECT_TRUE(quietFor(child, 200));
    closeInput(child);
    EXPECT_EQ(readLine(child), "<eof>");
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(drainErrors(child), "");
}

// With SIGPIPE ignored, the first line that cannot reach a reader that is gone ends the listener
// in order: nobody is left to tell of the keyboard.
TEST_F(HostControl, AReaderThatIsGoneEndsTheListener) {
    for (bool heldAtTheEnd : {false, true}) {
        SCOPED_TRACE(heldAtTheEnd ? "held" : "released");
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        Child child =
            startListenerWith(streams(input[0], Streams::pipe, {SIGPIPE}), {"--listen", "Space"});
        close(input[0]);
        child.input = input[1];
        ASSERT_EQ(readLine(child, 10000), "ready");
        close(child.output);
        child.output = -1;
        double start = nowMs();
        pressMacKey(macSpace);
        if (!heldAtTheEnd)
            releaseMacKey(macSpace);
        int status = waitChild(child, 5000);
        double endedMs = nowMs() - start;
        EXPECT_EQ(status, 0);
        EXPECT_LT(endedMs, endBoundMs);
        EXPECT_EQ(drainErrors(child), "");
        closeInput(child);
        releaseMacKey(macSpace);
        printf("host control: a gone reader (%s) ended the listener %.0f ms after the press\n",
               heldAtTheEnd ? "held" : "released", endedMs);
    }
}

// Each signal that stops a child: "up" when the selection is held, the orderly end, and then the
// exit that the signal itself gives, so that the host sees what it always saw.
TEST_F(HostControl, StopSignalsEndTheListenerInOrderAndAsTheSignalWould) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        for (bool held : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(number)) + (held ? ", held" : ", idle"));
            Child child = startListener({"--listen", "Space"});
            ASSERT_EQ(readLine(child, 10000), "ready");
            if (held) {
                pressMacKey(macSpace);
                ASSERT_EQ(readLine(child), "down");
            }
            double start = nowMs();
            kill(child.pid, number);
            if (held) {
                EXPECT_EQ(readLine(child), "up");
            }
            EXPECT_EQ(readLine(child), "<eof>");
            EXPECT_EQ(waitChild(child), 128 + number);
            double endedMs = nowMs() - start;
            EXPECT_LT(endedMs, endBoundMs);
            EXPECT_EQ(drainErrors(child), "");
            closeInput(child);
            if (held)
                releaseMacKey(macSpace);
            printf("host control: %s (%s) ended the listener in %.1f ms\n", strsignal(number),
                   held ? "held" : "idle", endedMs);
        }
    }
}

// A host that stopped reading leaves the listener waiting to write; a stop signal still ends it.
TEST_F(HostControl, AStopSignalEndsAListenerThatWaitsOnAFullOutput) {
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking output" : "non-blocking output");
        int input[2], output[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(output[1], F_SETPIPE_SZ, smallPipe), smallPipe);
        if (!blocking)
            setNonBlocking(output[1]);
        Child child = startListenerWith(streams(input[0], output[1]), {"--listen", "Space"});
        close(input[0]);
        close(output[1]);
        child.input = input[1];
        child.output = output[0];
        ASSERT_EQ(readLine(child, 10000), "ready");
        // More than the pipe holds; the reader never comes back.
        for (int pair = 0; pair < smallPipe / 4; ++pair) {
            pressMacKey(macSpace);
            releaseMacKey(macSpace);
        }
        usleep(200000);
        ASSERT_TRUE(running(child));
        double start = nowMs();
        kill(child.pid, SIGTERM);
        EXPECT_EQ(waitChild(child, 5000), 128 + SIGTERM);
        EXPECT_LT(nowMs() - start, endBoundMs);
        closeInput(child);
        close(child.output);
        close(child.errors);
    }
}

// A host that started the listener with SIGHUP ignored (nohup) means it to outlive a terminal.
TEST_F(HostControl, ASignalTheHostIgnoresStaysIgnored) {
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    Child child =
        startListenerWith(streams(input[0], Streams::pipe, {SIGHUP}), {"--listen", "Space"});
    close(input[0]);
    child.input = input[1];
    ASSERT_EQ(readLine(child, 10000), "ready");
    kill(child.pid, SIGHUP);
    pressMacKey(macSpace);
    EXPECT_EQ(readLine(child), "down");
    releaseMacKey(macSpace);
    EXPECT_EQ(readLine(child), "up");
    closeInput(child);
    EXPECT_EQ(readLine(child), "<eof>");
    EXPECT_EQ(waitChild(child), 0);
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);
    return RUN_ALL_TESTS();
}
