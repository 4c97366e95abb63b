// The built listener on a Wayland desktop where no event device can be read: it binds the selected
// key through the desktop's global-shortcuts portal. Run by run-portal (KWin on this machine) or
// run-desktop (a desktop in a Debian root), which start the desktop and pass the listener's path.
// Options: --dialog=none|kde|gnome, whether and how the desktop asks the user about a new shortcut.
#include "fakeinput.h"
#include "process.h"
#include "window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace {

std::string listener;
std::string dialog = "none"; // how the desktop asks about a new shortcut
std::string packageAppId;    // the id of the package's own desktop entry
std::string withoutEntry;    // what a start without that entry gives: "ready" or "permission"
FakeInput *keys = nullptr;
Window *focused = nullptr; // the application with the keyboard focus

// Deadlines bound faults; none is a measurement. Binding, which the listener gives five seconds
// when nobody is asked, and the margin of a line.
constexpr int readyMs = 5000 + lineWaitMs;
constexpr int lineMs = lineWaitMs; // for a line that must come
constexpr int quietMs = 400;       // for a line that must not come to have come
constexpr int keyEscape = 1, keyTab = 15, keyEnter = 28, keyF9 = 67, keySpace = 57, keyA = 30,
              keyGrave = 41;

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void press(int code, bool down) {
    ASSERT_TRUE(sendKey(keys, code, down));
}

void tap(int code) {
    press(code, true);
    pause(30);
    press(code, false);
    pause(150);
}

bool dialogShown() {
    return !windowFocused(focused);
}

// The figures this run measured, for the closing summary, by the way the helper was started.
std::map<std::string, std::vector<double>> readyTimes, downTimes;

// How the helper is started: as a desktop's launcher starts a host (in an app scope of the host's
// id, whose desktop entry is installed), or from a terminal (no scope: the package's own id).
struct Start {
    std::string appId; // empty: from a terminal
    std::string name = "F9";
    int code = keyF9;
};

// The app ids the desktop keeps shortcuts for: KDE's global shortcut components, GNOME's
// applications with global shortcuts.
std::vector<std::string> appsWithShortcuts() {
    std::vector<std::string> apps;
    const char *desktop = getenv("HOLD_DESKTOP");
    if (desktop != nullptr && strcmp(desktop, "gnome") == 0) {
        Outcome read = runToEnd(
            {"/usr/bin/dconf", "read", "/org/gnome/settings-daemon/global-shortcuts/applications"});
        for (size_t quote = read.output.find('\''); quote != std::string::npos;) {
            size_t end = read.output.find('\'', quote + 1);
            if (end == std::string::npos)
                break;
            apps.push_back(read.output.substr(quote + 1, end - quote - 1));
            quote = read.output.find('\'', end + 1);
        }
        return apps;
    }
    sd_bus *bus = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_open_user(&bus) >= 0 &&
        sd_bus_call_method(bus, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                           "allMainComponents", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "as") > 0) {
        while (sd_bus_message_enter_container(reply, 'a', "s") > 0) {
            const char *name = nullptr;
            if (sd_bus_message_read(reply, "s", &name) > 0)
                apps.emplace_back(name);
            while (sd_bus_message_skip(reply, "s") > 0) {
            }
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return apps;
}

// Whether the desktop lists shortcuts under the app's id.
bool desktopKnows(const std::string &appId) {
    std::vector<std::string> apps = appsWithShortcuts();
    return std::find(apps.begin(), apps.end(), appId) != apps.end();
}

// A scope as the user's service manager makes one for an app a launcher starts, where the portal
// reads the app's id; and the app's desktop entry.
std::string makeAppScope(const std::string &appId) {
    static int scopes = 0;
    std::string scope = "/sys/fs/cgroup/user.slice/user-" + std::to_string(getuid()) +
                        ".slice/user@" + std::to_string(getuid()) + ".service/app.slice/app-" +
                        appId + "-" + std::to_string(++scopes) + ".scope";
    std::string made;
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = scope.find('/', slash + 1);
        made = scope.substr(0, slash);
        mkdir(made.c_str(), 0755);
    }
    std::string entries = std::string(getenv("XDG_DATA_HOME")) + "/applications/";
    mkdir(entries.c_str(), 0755);
    std::ofstream(entries + appId + ".desktop")
        << "[Desktop Entry]\nType=Application\nName=Test host " << appId
        << "\nExec=/bin/true\nNoDisplay=true\n";
    return scope;
}

Child spawnHelper(const Start &start, const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {listener};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (start.appId.empty())
        return spawnChild(argv);
    std::string procs = makeAppScope(start.appId) + "/cgroup.procs";
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "echo $$ >\"$0\" && exec \"$@\"", procs};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return spawnChild(wrapped);
}

enum class Answer { accept, decline, none };

void answerDialog(Answer answer) {
    if (answer == Answer::decline) {
        tap(keyEscape);
    } else if (answer == Answer::accept && dialog == "gnome") {
        for (int code : {keyTab, keyTab, keyTab, keyEnter})
            tap(code);
    } else if (answer == Answer::accept) {
        tap(keyEnter);
    }
}

struct FirstLine {
    std::string line;
    bool asked = false;    // the desktop showed its dialog
    double answeredAt = 0; // when the dialog was answered
};

// The helper's first line, answering the desktop's dialog when one shows (after lingerMs, as a
// person who reads it first).
FirstLine firstLine(Child &child, Answer answer, int lingerMs = 0) {
    FirstLine outcome;
    double deadline = nowMs() + readyMs;
    while (nowMs() < deadline) {
        outcome.line = readLine(child, 50);
        if (outcome.line != "<timeout>")
            return outcome;
        if (!outcome.asked && dialogShown()) {
            outcome.asked = true;
            if (answer == Answer::none)
                return outcome;
            pause(lingerMs + 300); // drawn and ready for keys
            answerDialog(answer);
            outcome.answeredAt = nowMs();
            deadline = nowMs() + readyMs;
        }
    }
    return outcome;
}

std::string routeOf(const Start &start) {
    return start.appId.empty() ? "terminal" : "launcher";
}

// A helper listening, its dialog accepted if the desktop asks.
Child startListening(const Start &start) {
    double started = nowMs();
    Child child = spawnHelper(start, {"--listen", start.name});
    FirstLine outcome = firstLine(child, Answer::accept);
    EXPECT_EQ(outcome.line, "ready") << drainErrors(child);
    if (!outcome.asked)
        readyTimes[routeOf(start)].push_back(nowMs() - started);
    return child;
}

Child startListening(const std::string &name) {
    return startListening(Start{"", name});
}

void expectEnd(Child &child) {
    closeInput(child);
    EXPECT_EQ(readLine(child, lineMs), "<eof>");
    EXPECT_EQ(waitChild(child, lineMs), 0);
}

void expectHold(Child &child, int code, const std::string &route) {
    double pressed = nowMs();
    press(code, true);
    EXPECT_EQ(readLine(child, lineMs), "down");
    downTimes[route].push_back(nowMs() - pressed);
    press(code, false);
    EXPECT_EQ(readLine(child, lineMs), "up");
}

// An app id that no run of this desktop has used, so that the desktop asks about it anew, with a
// key of its own: a desktop keeps a key for the app that bound it first, after it has gone.
Start freshStart() {
    static const Start keys[] = {{"", "F6", 64},    {"", "F7", 65},    {"", "F8", 66},
                                 {"", "F10", 68},   {"", "F11", 87},   {"", "F12", 88},
                                 {"", "Digit1", 2}, {"", "Digit2", 3}, {"", "Digit3", 4},
                                 {"", "Digit4", 5}, {"", "Digit5", 6}, {"", "Digit6", 7}};
    static size_t used = 0;
    Start start = keys[used % std::size(keys)];
    start.appId = "org.example.Host" + std::to_string(++used);
    return start;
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
        expectHold(child, GetParam().code, "terminal");
        EXPECT_TRUE(quietFor(child, quietMs));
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

// Started as a desktop's launcher starts a host: the portal takes the host's id from its scope.
TEST(Routes, FromALauncher) {
    Start start = freshStart();
    Child child = startListening(start);
    expectHold(child, start.code, "launcher");
    expectEnd(child);
    // Under the host's id, not the package's registered over it.
    EXPECT_TRUE(desktopKnows(start.appId));
}

class Route : public testing::TestWithParam<bool> {}; // from a launcher, or from a terminal

// Started again under the same id, the key is bound again, and nobody is asked twice.
TEST_P(Route, SecondStartBindsWithoutAsking) {
    Start start = GetParam() ? freshStart() : Start{};
    for (int run = 0; run < 2; ++run) {
        double started = nowMs();
        Child child = spawnHelper(start, {"--listen", start.name});
        FirstLine outcome = firstLine(child, Answer::accept);
        EXPECT_EQ(outcome.line, "ready");
        if (run == 1) {
            EXPECT_FALSE(outcome.asked) << "asked again";
        }
        if (!outcome.asked)
            readyTimes[routeOf(start)].push_back(nowMs() - started);
        expectHold(child, start.code, routeOf(start));
        expectEnd(child);
    }
    // From a terminal, the shortcuts are the package's (the host's desktop has no entry for it).
    if (!packageAppId.empty()) {
        EXPECT_TRUE(desktopKnows(GetParam() ? start.appId : packageAppId));
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, Route, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "launcher" : "terminal");
                         });

// From a build folder the package's desktop entry is not installed, and the portal refuses the
// id: the helper goes on without one, and the portal decides (before version 1.21 KDE binds
// keys for a caller without an id; later portals, and GNOME, refuse it).
TEST(Routes, WithoutTheDesktopEntryTheHelperGoesOnWithoutAnId) {
    std::string entry = "/usr/share/applications/" + packageAppId + ".desktop";
    std::string hidden = entry + ".hidden";
    ASSERT_EQ(rename(entry.c_str(), hidden.c_str()), 0) << entry;
    Child child = spawnHelper(Start{"", "F12", 88}, {"--listen", "F12"});
    FirstLine outcome = firstLine(child, Answer::accept);
    EXPECT_FALSE(outcome.asked);
    EXPECT_EQ(outcome.line, withoutEntry);
    if (outcome.line == "ready") {
        expectHold(child, 88, "terminal");
        expectEnd(child);
    } else {
        EXPECT_EQ(waitChild(child, lineMs), 77);
    }
    rename(hidden.c_str(), entry.c_str());
}

// Every line that comes within the time, each followed by a space.
std::string linesWithin(Child &child, int ms) {
    std::string lines;
    double deadline = nowMs() + ms;
    for (double left = ms; left > 0; left = deadline - nowMs()) {
        std::string line = readLine(child, static_cast<int>(left));
        if (line == "<timeout>")
            break;
        lines += line + " ";
    }
    return lines;
}

// The compositor repeats the shortcut while the key is held: still one hold.
TEST(Portal, LongHoldIsOneDown) {
    Child child = startListening("F9");
    press(keyF9, true);
    EXPECT_EQ(readLine(child, lineMs), "down");
    EXPECT_EQ(linesWithin(child, 2000), "");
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
    EXPECT_EQ(waitChild(child, lineMs), 0);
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
    for (int attempt = 0; attempt < 40 && line != "down"; ++attempt) {
        pause(250);
        press(keyF9, true);
        line = readLine(child, 500);
        press(keyF9, false);
        if (line == "<timeout>") // a "down" that comes late comes before the next press
            line = readLine(child, 1000);
        if (line == "down") {
            EXPECT_EQ(readLine(child, lineMs), "up");
        }
    }
    EXPECT_EQ(line, "down");
    expectEnd(child);
}

// The desktop's dialog about a new shortcut, answered as a person answers it. A desktop that
// asks nothing binds at once.
TEST(Dialog, AcceptedAfterEightSeconds) {
    Start start = freshStart();
    Child child = spawnHelper(start, {"--listen", start.name});
    FirstLine outcome = firstLine(child, Answer::accept, 8000);
    EXPECT_EQ(outcome.line, "ready");
    EXPECT_EQ(outcome.asked, dialog != "none");
    expectHold(child, start.code, "launcher");
    expectEnd(child);
}

TEST(Dialog, DeclinedSaysPermissionAtOnce) {
    if (dialog == "none")
        GTEST_SKIP() << "this desktop asks nobody: there is no dialog to decline";
    Start start = freshStart();
    Child child = spawnHelper(start, {"--listen", start.name});
    FirstLine outcome = firstLine(child, Answer::decline);
    ASSERT_TRUE(outcome.asked);
    EXPECT_EQ(outcome.line, "permission");
    EXPECT_LT(nowMs() - outcome.answeredAt, lineMs) << "not at once";
    EXPECT_EQ(waitChild(child, lineMs), 77);
}

// The host gives up while the dialog waits: the helper ends with "permission", and the request
// is closed so that the dialog does not stay.
TEST(Dialog, EndOfInputWhileAskingSaysPermission) {
    if (dialog == "none")
        GTEST_SKIP() << "this desktop asks nobody: there is no dialog to wait on";
    Start start = freshStart();
    Child child = spawnHelper(start, {"--listen", start.name});
    FirstLine outcome = firstLine(child, Answer::none);
    ASSERT_TRUE(outcome.asked);
    double closed = nowMs();
    closeInput(child);
    EXPECT_EQ(readLine(child, lineMs), "permission");
    EXPECT_EQ(readLine(child, lineMs), "<eof>");
    EXPECT_EQ(waitChild(child, lineMs), 77);
    printf("dialog: the helper ended %.1f ms after its input\n", nowMs() - closed);
    // Whether the desktop took its dialog away; if not, it is dismissed for the tests after.
    double waited = nowMs();
    while (dialogShown() && nowMs() - waited < 3000)
        pause(50);
    if (dialogShown()) {
        printf("dialog: the desktop left its dialog open after the request was closed\n");
        tap(keyEscape);
    }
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

// A desktop whose portal offers no global shortcuts (sway's): the helper says so at once, in every
// mode that needs them.
TEST(NoPortal, EveryModeSaysPermissionAtOnce) {
    for (const std::vector<std::string> &arguments :
         std::vector<std::vector<std::string>>{{"--listen", "F9"}, {"--capture"}}) {
        std::vector<std::string> argv = {listener};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        double started = nowMs();
        Child child = spawnChild(argv);
        EXPECT_EQ(readLine(child, readyMs), "permission") << arguments[0];
        EXPECT_EQ(waitChild(child, readyMs), 77) << arguments[0];
        printf("no portal: %s said permission in %.1f ms\n", arguments[0].c_str(),
               nowMs() - started);
    }
    Outcome outcome = runToEnd({listener, "--request-permission"});
    EXPECT_EQ(outcome.output, "permission\n");
    EXPECT_EQ(outcome.status, 77);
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
    bool portal = true;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--dialog=", 9) == 0)
            dialog = argv[i] + 9;
        else if (strcmp(argv[i], "--no-portal") == 0)
            portal = false;
        else if (strncmp(argv[i], "--app-id=", 9) == 0)
            packageAppId = argv[i] + 9;
        else if (strncmp(argv[i], "--without-entry=", 16) == 0)
            withoutEntry = argv[i] + 16;
        else if (listener.empty())
            listener = argv[i];
    }
    if (listener.empty()) {
        fprintf(stderr, "usage: portal_driver [--dialog=none|kde|gnome] [--app-id=ID "
                        "--without-entry=ready|permission] [--no-portal] LISTENER\n");
        return 2;
    }
    // Each desktop runs what applies to it, unless a filter was given. The host's desktop
    // (run-portal) runs the helper from the build, without a desktop entry, and makes no app
    // scopes.
    if (testing::GTEST_FLAG(filter) == "*") {
        if (!portal)
            testing::GTEST_FLAG(filter) = "NoPortal.*";
        else if (packageAppId.empty())
            testing::GTEST_FLAG(filter) = "-NoPortal.*:Routes.*:Dialog.*:Routes/Route.*/launcher";
        else
            testing::GTEST_FLAG(filter) = "-NoPortal.*";
    }
    if (!portal)
        return RUN_ALL_TESTS();
    keys = connectFakeInput();
    if (keys == nullptr) {
        fprintf(stderr, "portal_driver: the compositor offers no way to press keys\n");
        return 1;
    }
    focused = openWindow();
    if (focused == nullptr) {
        fprintf(stderr, "portal_driver: no window could be mapped and focused\n");
        return 1;
    }
    int status = RUN_ALL_TESTS();
    closeWindow(focused);
    for (const char *route : {"terminal", "launcher"}) {
        printf("portal (%s): start to ready, median %.1f ms of %zu; press to down, median %.1f ms "
               "of %zu\n",
               route, median(readyTimes[route]), readyTimes[route].size(), median(downTimes[route]),
               downTimes[route].size());
    }
    closeFakeInput(keys);
    return status;
}
