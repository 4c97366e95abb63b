// Displays that do not answer, answer slowly, or go away and come back: the listener must never
// hang, must end within a moment of the host closing its standard input whatever the server does,
// must give up its set-up with "permission" after a few seconds of silence, and must come back to
// a server that returns, over links of up to half a second's round trip. Each display situation is
// a row; the figures each row measures are printed.
#include "proxy.h"
#include "robust.h"
#include "xserver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t macA = 0x00, macS = 0x01;
// Far above what the listener needs, so that only a wedged listener misses it on a loaded machine.
constexpr double endBoundMs = 1000;
// The set-up waits five seconds for a silent server; the margin is a line's.
constexpr double setUpMs = 5000;
constexpr double setUpBoundMs = setUpMs + lineWaitMs;
constexpr int lineMs = lineWaitMs; // for a line that must come, over the slowest link
// For the first press to be heard after the server's return: one attempt a second, then a line.
constexpr int returnMs = 5000 + lineWaitMs;

void record(const std::string &row, const char *name, double value, const char *meaning) {
    printf("remote: %s: %s: %.1f\n", row.c_str(), meaning, value);
    ::testing::Test::RecordProperty(row + "_" + name, std::to_string(value));
}

bool running(const Child &child) {
    return waitpid(child.pid, nullptr, WNOHANG) == 0;
}

// Before "ready": a server that never answers the connection.
struct SilentCase {
    const char *name;
    bool stoppedLocalServer; // otherwise a TCP listener that accepts and never answers
    std::vector<std::string> arguments;
};

class SilentDisplay : public ::testing::TestWithParam<SilentCase> {
  protected:
    void TearDown() override {
        resumeXServer();
        stopProxy();
    }
};

TEST_P(SilentDisplay, GivesPermissionAndStatus77WithinTheSetUpTime) {
    const SilentCase &row = GetParam();
    std::string display = getenv("DISPLAY");
    if (row.stoppedLocalServer) {
        pauseXServer();
    } else {
        ASSERT_TRUE(startProxy(0));
        setProxyMode(ProxyMode::silent);
        display = proxyDisplay();
    }
    double started = nowMs();
    Child child = startListener(row.arguments, {}, {"DISPLAY=" + display});
    closeInput(
        child); // before "ready" the listener does not watch it: only the set-up's end counts
    EXPECT_EQ(readLine(child, static_cast<int>(setUpBoundMs)), "permission");
    EXPECT_EQ(readLine(child, static_cast<int>(setUpBoundMs)), "<eof>");
    EXPECT_EQ(waitChild(child, static_cast<int>(setUpBoundMs)), 77);
    double endedAfter = nowMs() - started;
    EXPECT_LT(endedAfter, setUpBoundMs);
    EXPECT_EQ(drainErrors(child), "");
    record(row.name, "exit_after_close_ms", endedAfter,
           "ms from start (standard input closed at once) to the exit");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SilentDisplay,
    ::testing::Values(SilentCase{"StoppedLocalServerListen", true, {"--listen", "KeyA"}},
                      SilentCase{"StoppedLocalServerRequest", true, {"--request-permission"}},
                      SilentCase{"SilentTcpListenerListen", false, {"--listen", "KeyA"}},
                      SilentCase{"SilentTcpListenerRequest", false, {"--request-permission"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Under Wayland without the event devices the listener asks the session bus for the desktop's
// portal: a bus that takes the connection and never answers is a silent server too.
class SilentSessionBus : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SilentSessionBus, GivesPermissionAndStatus77WithinTheSetUpTime) {
    char folder[] = "/tmp/hold-bus.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/bus";
    int bus = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(bus, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(bus, 4), 0); // connections wait in the backlog, never answered
    // Event devices that this user could read would be chosen over the portal: hidden.
    std::vector<std::string> prefix;
    for (int node = 0; node < 64 && prefix.empty(); ++node) {
        if (access(("/dev/input/event" + std::to_string(node)).c_str(), R_OK) == 0)
            prefix = {"unshare",
                      "--mount",
                      "--propagation",
                      "private",
                      "sh",
                      "-c",
                      "mount -t tmpfs none /dev/input && exec \"$@\"",
                      "hide"};
    }
    double started = nowMs();
    Child child = startListener(
        GetParam(), prefix,
        {"DISPLAY", "WAYLAND_DISPLAY=hold-nowhere", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + path});
    EXPECT_EQ(readLine(child, static_cast<int>(setUpBoundMs)), "permission");
    EXPECT_EQ(waitChild(child, static_cast<int>(setUpBoundMs)), 77);
    double endedAfter = nowMs() - started;
    // The checks for access that follow one another wait for the silent bus once, not each.
    EXPECT_LT(endedAfter, 2 * setUpMs);
    EXPECT_EQ(drainErrors(child), "");
    record("SilentSessionBus" + GetParam()[0], "exit_ms", endedAfter, "ms from start to the exit");
    close(bus);
    unlink(path.c_str());
    rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Rows, SilentSessionBus,
                         ::testing::Values(std::vector<std::string>{"--listen", "F9"},
                                           std::vector<std::string>{"--request-permission"}),
                         [](const auto &info) {
                             return std::string(info.param[0] == "--listen" ? "Listen" : "Request");
                         });

// A server behind a loopback proxy that delays each direction by half the round trip.
struct LinkCase {
    const char *name;
    int roundTripMs;
};

class SlowLink : public ::testing::TestWithParam<LinkCase> {
  protected:
    void TearDown() override { stopProxy(); }
};

// Start, a press, the connection dropped while the key is held and refused for a second, the
// server back and the first press heard, the connection dropped again and the far end silent, and
// the host's end.
TEST_P(SlowLink, StartsListensComesBackAndEndsAtOnce) {
    const LinkCase &row = GetParam();
    ASSERT_TRUE(startProxy(row.roundTripMs / 2));
    double started = nowMs();
    Child child = startListener({"--listen", "KeyA"}, {}, {"DISPLAY=" + proxyDisplay()});
    ASSERT_EQ(readLine(child, static_cast<int>(setUpBoundMs)), "ready");
    double readyAfter = nowMs() - started;
    pressMacKey(macA);
    EXPECT_EQ(readLine(child, lineMs), "down");
    releaseMacKey(macA);
    EXPECT_EQ(readLine(child, lineMs), "up");

    // The link breaks while the key is held: the host hears "up", and the listener runs on.
    pressMacKey(macA);
    EXPECT_EQ(readLine(child, lineMs), "down");
    setProxyMode(ProxyMode::refusing);
    dropProxyConnections();
    EXPECT_EQ(readLine(child, lineMs), "up");
    releaseMacKey(macA);
    EXPECT_TRUE(quietFor(child, 1000));
    EXPECT_TRUE(running(child));

    // The server is back: presses until one is heard.
    setProxyMode(ProxyMode::forwarding);
    double back = nowMs();
    std::string line = "<timeout>";
    while (line == "<timeout>" && nowMs() - back < returnMs) {
        pressMacKey(macA);
        releaseMacKey(macA);
        line = readLine(child, 100);
    }
    double heardAfter = nowMs() - back;
    EXPECT_EQ(line, "down") << "the listener did not come back to the server";
    // Presses made while the first one's line was on its way are heard too, each with its "up".
    std::string expected = "up";
    for (line = readLine(child, lineMs); line != "<timeout>";
         line = readLine(child, row.roundTripMs + 500)) {
        EXPECT_EQ(line, expected);
        expected = expected == "up" ? "down" : "up";
    }
    EXPECT_EQ(expected, "down") << "the last press has no \"up\"";

    // The link breaks while the key is held and the far end goes silent: the host hears "up",
    // attempts to reach the server hang, and the host's end still ends the listener at once.
    pressMacKey(macA);
    EXPECT_EQ(readLine(child, lineMs), "down");
    setProxyMode(ProxyMode::silent);
    dropProxyConnections();
    EXPECT_EQ(readLine(child, lineMs), "up");
    releaseMacKey(macA);
    EXPECT_TRUE(quietFor(child, 1500));
    EXPECT_TRUE(running(child));
    double closed = nowMs();
    closeInput(child);
    EXPECT_EQ(readLine(child, static_cast<int>(endBoundMs)), "<eof>");
    int status = waitChild(child, static_cast<int>(endBoundMs));
    double endedAfter = nowMs() - closed;
    EXPECT_EQ(status, 0);
    EXPECT_LT(endedAfter, endBoundMs) << "the listener waited on the silent server";
    EXPECT_EQ(drainErrors(child), "");

    record(row.name, "ready_after_start_ms", readyAfter, "ms from start to \"ready\"");
    record(row.name, "press_after_return_ms", heardAfter,
           "ms from the server's return to the first press heard");
    record(row.name, "exit_after_close_ms", endedAfter,
           "ms from closing standard input to the exit, far end silent");
}

// A server that answers, however slowly, is used: access is granted.
TEST_P(SlowLink, RequestPermissionIsGranted) {
    const LinkCase &row = GetParam();
    ASSERT_TRUE(startProxy(row.roundTripMs / 2));
    double started = nowMs();
    Outcome outcome =
        runToEnd({HOLD_LISTENER, "--request-permission"}, "",
                 {"WAYLAND_DISPLAY", "DISPLAY=" + proxyDisplay()}, static_cast<int>(setUpBoundMs));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "ready\n");
    EXPECT_EQ(outcome.errors, "");
    record(row.name, "request_ms", nowMs() - started, "ms for --request-permission to answer");
}

// The link goes quiet after the first bytes of a key's event, with the selected key held: the
// listener must not wait for the rest of that event, nor take the silence for a release, and must
// end at once when the host closes its standard input.
TEST(QuietLink, InTheMiddleOfAnEventHoldsNothingUp) {
    ASSERT_TRUE(startProxy(0));
    Child child = startListener({"--listen", "KeyA"}, {}, {"DISPLAY=" + proxyDisplay()});
    ASSERT_EQ(readLine(child, static_cast<int>(setUpBoundMs)), "ready");
    pressMacKey(macA);
    ASSERT_EQ(readLine(child, lineMs), "down");

    setProxyMode(ProxyMode::stalling);
    pressMacKey(macS);
    releaseMacKey(macS);
    EXPECT_TRUE(quietFor(child, 500)) << "the key is still held";
    double closed = nowMs();
    closeInput(child);
    EXPECT_EQ(readLine(child, static_cast<int>(endBoundMs)), "up");
    EXPECT_EQ(readLine(child, static_cast<int>(endBoundMs)), "<eof>");
    int status = waitChild(child, static_cast<int>(endBoundMs));
    double endedAfter = nowMs() - closed;
    EXPECT_EQ(status, 0);
    EXPECT_LT(endedAfter, endBoundMs) << "the listener waited for the rest of the event";
    EXPECT_EQ(drainErrors(child), "");
    releaseMacKey(macA);
    stopProxy();
    record("QuietMidEvent", "exit_after_close_ms", endedAfter,
           "ms from closing standard input to the exit, link quiet in an event");
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowLink,
                         ::testing::Values(LinkCase{"RoundTrip0ms", 0},
                                           LinkCase{"RoundTrip50ms", 50},
                                           LinkCase{"RoundTrip200ms", 200},
                                           LinkCase{"RoundTrip500ms", 500}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);
    return RUN_ALL_TESTS();
}
