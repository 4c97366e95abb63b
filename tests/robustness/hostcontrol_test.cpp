// What a host may do to the listener's pipes and process beyond opening and closing them: make
// them non-blocking, read slowly or not at all, stop reading with SIGPIPE ignored, and send the
// signals that stop a child; and outputs that fail for good. No line is lost or doubled, and the
// listener ends in order, as at the end of its input, whenever nobody is left to read it, its
// output fails or it is told to stop.
#include "robust.h"
#include "xserver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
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
        EXPECT_EQ(readLine(child), "<eof>");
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
    ASSERT_EQ(readLine(child), "ready");
    for (int pair = 0; pair < pairs; ++pair) {
        pressMacKey(macSpace);
        releaseMacKey(macSpace);
    }
    int lines = 0;
    std::string line, broken;
    while (lines < 2 * pairs && (line = readLine(child)) != "<timeout>") {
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
        ASSERT_EQ(readLine(child), "ready");
        close(child.output);
        child.output = -1;
        double start = nowMs();
        pressMacKey(macSpace);
        if (!heldAtTheEnd)
            releaseMacKey(macSpace);
        int status = waitChild(child);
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

// Standard output that cannot take a line, in every mode: a reader that is gone is the host's
// leaving (as ever, status 0); an output that fails for good (a full device: ENOSPC; a closed
// descriptor: EBADF) is a failure, status 1, where the mode would else have succeeded, and a
// missing permission stays 77. The listener and capture end by themselves, their input still open.
enum class Output { full, closed, gone };

struct OutputCase {
    const char *name;
    std::vector<std::string> arguments;
    Output output;
    bool reachable; // DISPLAY names the private server, or one that is not there
    int status;
};

TEST_F(HostControl, AnOutputThatFailsForGoodEndsEachModeWithStatus1) {
    const OutputCase cases[] = {
        {"self-test, full", {"--self-test"}, Output::full, true, 1},
        {"self-test, closed", {"--self-test"}, Output::closed, true, 1},
        {"self-test, gone", {"--self-test"}, Output::gone, true, 0},
        {"request, full", {"--request-permission"}, Output::full, true, 1},
        {"request, closed", {"--request-permission"}, Output::closed, true, 1},
        {"request, gone", {"--request-permission"}, Output::gone, true, 0},
        {"request unreachable, full", {"--request-permission"}, Output::full, false, 77},
        {"listen, full", {"--listen", "Space"}, Output::full, true, 1},
        {"listen, closed", {"--listen", "Space"}, Output::closed, true, 1},
        {"listen, gone", {"--listen", "Space"}, Output::gone, true, 0},
        {"listen unreachable, full", {"--listen", "Space"}, Output::full, false, 77},
        {"capture, full", {"--capture"}, Output::full, true, 1},
    };
    for (const OutputCase &row : cases) {
        SCOPED_TRACE(row.name);
        int output = -1;
        Streams chosen = streams(Streams::pipe, Streams::pipe, {SIGPIPE});
        if (row.output == Output::full) {
            output = open("/dev/full", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(output, 0);
        } else if (row.output == Output::gone) {
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            close(ends[0]);
            output = ends[1];
        }
        if (output >= 0)
            chosen.output = output;
        chosen.closeOutputs = row.output == Output::closed;
        std::vector<std::string> env;
        if (!row.reachable)
            env.push_back("DISPLAY=:999");
        Child child = startListenerWith(chosen, row.arguments, {}, env);
        if (output >= 0)
            close(output);
        double start = nowMs();
        EXPECT_EQ(waitChild(child), row.status);
        if (row.output != Output::closed) {
            EXPECT_EQ(drainErrors(child), "");
        }
        printf("host control: %s ended with its input open after %.0f ms\n", row.name,
               nowMs() - start);
        closeInput(child);
        close(child.errors);
    }
}

// A terminal whose other side has gone (its master closed) fails every write with EIO. Whatever
// line meets it first, the listener ends in order with status 1: a press (the "down"), a release
// (the "up"), or the end of its input while the key is held (the closing "up").
TEST_F(HostControl, ATerminalThatHungUpEndsTheListenerWithStatus1) {
    enum class Meets { press, release, end };
    for (Meets meets : {Meets::press, Meets::release, Meets::end}) {
        SCOPED_TRACE(meets == Meets::press     ? "a press"
                     : meets == Meets::release ? "a release"
                                               : "the end");
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(terminal, &raw), 0);
        cfmakeraw(&raw); // lines as written, without a carriage return
        ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
        Child child = startListenerWith(streams(Streams::pipe, terminal), {"--listen", "Space"});
        close(terminal);
        child.output = master;
        ASSERT_EQ(readLine(child), "ready");
        if (meets != Meets::press) {
            pressMacKey(macSpace);
            ASSERT_EQ(readLine(child), "down");
        }
        close(master);
        child.output = -1;
        double start = nowMs();
        if (meets == Meets::press)
            pressMacKey(macSpace);
        if (meets != Meets::end)
            releaseMacKey(macSpace);
        else
            closeInput(child);
        EXPECT_EQ(waitChild(child), 1);
        double endedMs = nowMs() - start;
        EXPECT_LT(endedMs, endBoundMs);
        EXPECT_EQ(drainErrors(child), "");
        closeInput(child);
        if (meets == Meets::end)
            releaseMacKey(macSpace);
        printf("host control: a hung-up terminal ended the listener %.0f ms after the line\n",
               endedMs);
    }
}

// Each signal that stops a child: "up" when the selection is held, the orderly end, and then the
// exit that the signal itself gives, so that the host sees what it always saw.
TEST_F(HostControl, StopSignalsEndTheListenerInOrderAndAsTheSignalWould) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        for (bool held : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(number)) + (held ? ", held" : ", idle"));
            Child child = startListener({"--listen", "Space"});
            ASSERT_EQ(readLine(child), "ready");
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
        ASSERT_EQ(readLine(child), "ready");
        // More than the pipe holds; the reader never comes back.
        for (int pair = 0; pair < smallPipe / 4; ++pair) {
            pressMacKey(macSpace);
            releaseMacKey(macSpace);
        }
        usleep(200000);
        ASSERT_TRUE(running(child));
        double start = nowMs();
        kill(child.pid, SIGTERM);
        EXPECT_EQ(waitChild(child), 128 + SIGTERM);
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
    ASSERT_EQ(readLine(child), "ready");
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
