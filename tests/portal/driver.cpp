// The built listener on a Wayland desktop where no event device can be read: it binds the selected
// key through the desktop's global-shortcuts portal. Run by run-portal, which starts the desktop
// and passes the listener's path.
#include "fakeinput.h"
#include "process.h"
#include "window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string listener;
FakeInput *keys = nullptr;
Window *focused = nullptr; // the application with the keyboard focus

// Binding through the portal, which the listener gives five seconds, and the margin of a line.
constexpr int readyMs = 5000 + lineWaitMs;
constexpr int lineMs = lineWaitMs; // for a line that must come
constexpr int quietMs = 400;       // for a line that must not come to have come
constexpr int keyF9 = 67, keySpace = 57, keyA = 30, keyGrave = 41;

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void press(int code, bool down) {
    ASSERT_TRUE(sendKey(keys, code, down));
}

// The figures this run measured, for the closing summary.
std::vector<double> readyTimes, downTimes;

Child startListening(const std::string &name) {
    double started = nowMs();
    Child child = spawnChild({listener, "--listen", name});
    std::string line = readLine(child, readyMs);
    EXPECT_EQ(line, "ready") << drainErrors(child);
    readyTimes.push_back(nowMs() - started);
    return child;
}

void expectEnd(Child &child) {
    closeInput(child);
    EXPECT_EQ(readLine(child, lineMs), "<eof>");
    EXPECT_EQ(waitChild(child), 0);
}

struct Bound {
    const char *name;
    int code;
};

class BoundKey : public testing::TestWithParam<Bound> {};

// Press, hold and release of each kind of key the portal's notation writes differently.
TEST_P(BoundKey, PressHoldRelease) {
    int other = GetParam().code == keyA ? keySpace : keyA;
    size_t before = keysPressedIn(focused).size();
    Child child = startListening(GetParam().name);
    for (int round = 0; round < 2; ++round) {
        double pressed = nowMs();
        press(GetParam().code, true);
        EXPECT_EQ(readLine(child, lineMs), "down");
        downTimes.push_back(nowMs() - pressed);
        EXPECT_TRUE(quietFor(child, quietMs));
        press(GetParam().code, false);
        EXPECT_EQ(readLine(child, lineMs), "up");
    }
    // Another key is none of its business, and reaches the focused window.
    press(other, true);
    press(other, false);
    EXPECT_TRUE(quietFor(child, quietMs));
    expectEnd(child);
    // The bound key was the desktop's while the listener ran; the other key was the window's.
    std::vector<int> got = keysPressedIn(focused);
    std::vector<int> since(got.begin() + static_cast<long>(before), got.end());
    EXPECT_EQ(since, std::vector<int>{other});
}

INSTANTIATE_TEST_SUITE_P(Keys, BoundKey,
                         testing::Values(Bound{"F9", keyF9}, Bound{"Space", keySpace},
                                         Bound{"KeyA", keyA}, Bound{"Backquote", keyGrave}),
                         [](const testing::TestParamInfo<Bound> &info) {
                             return std::string(info.param.name);
                         });

// The compositor repeats the shortcut while the key is held: still one hold.
TEST(Portal, LongHoldIsOneDown) {
    Child child = startListening("F9");
    press(keyF9, true);
    EXPECT_EQ(readLine(child, lineMs), "down");
    EXPECT_TRUE(quietFor(child, 2000));
    press(keyF9, false);
    EXPECT_EQ(readLine(child, lineMs), "up");
    expectEnd(child);
}

TEST(Portal, EndOfInputWhileHeldClosesTheHold) {
    Child child = startListening("F9");
    press(keyF9, true);
    EXPECT_EQ(readLine(child, lineMs), "down");
    closeInput(child);
    EXPECT_EQ(readLine(child, lineMs), "up");
    EXPECT_EQ(readLine(child, lineMs), "<eof>");
    EXPECT_EQ(waitChild(child), 0);
    press(keyF9, false);
}

// The portal goes away mid-hold: the hold is closed; when the portal is back, the key is bound
// again and heard again.
TEST(Portal, LostPortalClosesTheHoldAndBindsAgain) {
    const char *pidFile = getenv("HOLD_PORTAL_PID_FILE");
    const char *command = getenv("HOLD_PORTAL_COMMAND");
    ASSERT_NE(pidFile, nullptr);
    ASSERT_NE(command, nullptr);
    pid_t portal = 0;
    std::ifstream(pidFile) >> portal;
    ASSERT_GT(portal, 0);

    Child child = startListening("F9");
    press(keyF9, true);
    EXPECT_EQ(readLine(child, lineMs), "down");
    ASSERT_EQ(kill(portal, SIGKILL), 0);
    EXPECT_EQ(readLine(child, lineMs), "up");
    press(keyF9, false);
    EXPECT_TRUE(quietFor(child, quietMs));

    // Back, as the session's manager would start it again.
    Child again = spawnChild({"/bin/sh", "-c", std::string("exec ") + command});
    std::ofstream(pidFile) << again.pid;
    std::string line = "<timeout>";
    for (int attempt = 0; attempt < 20 && line != "down"; ++attempt) {
        pause(250);
        press(keyF9, true);
        line = readLine(child, 500);
        press(keyF9, false);
        if (line == "down") {
            EXPECT_EQ(readLine(child, lineMs), "up");
        }
    }
    EXPECT_EQ(line, "down");
    expectEnd(child);
}

struct Refused {
    std::vector<std::string> arguments;
};

class NotBindable : public testing::TestWithParam<Refused> {};

// What the portal cannot give: mouse buttons, capture.
TEST_P(NotBindable, SaysPermission) {
    std::vector<std::string> argv = {listener};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    Child child = spawnChild(argv);
    EXPECT_EQ(readLine(child, readyMs), "permission");
    EXPECT_EQ(waitChild(child, readyMs), 77);
}

INSTANTIATE_TEST_SUITE_P(Portal, NotBindable,
                         testing::Values(Refused{{"--listen", "MouseMiddle"}},
                                         Refused{{"--listen", "MouseBack"}},
                                         Refused{{"--capture"}}));

TEST(Portal, RequestPermissionSaysReadyWhenOffered) {
    Outcome outcome = runToEnd({listener, "--request-permission"});
    EXPECT_EQ(outcome.output, "ready\n");
    EXPECT_EQ(outcome.status, 0);
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: portal_driver LISTENER\n");
        return 2;
    }
    listener = argv[1];
    keys = connectFakeInput();
    if (keys == nullptr) {
        fprintf(stderr, "portal_driver: the compositor offers no fake input\n");
        return 1;
    }
    focused = openWindow();
    if (focused == nullptr) {
        fprintf(stderr, "portal_driver: no window could be mapped and focused\n");
        return 1;
    }
    int status = RUN_ALL_TESTS();
    closeWindow(focused);
    printf("portal: start to ready, median %.1f ms of %zu; press to down, median %.1f ms of %zu\n",
           median(readyTimes), readyTimes.size(), median(downTimes), downTimes.size());
    closeFakeInput(keys);
    return status;
}
