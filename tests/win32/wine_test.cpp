// The Windows build, run under Wine as a host runs it: the real Windows API as Wine implements it
// (low-level hooks, the key state, pipes, the console runtime), with real input. Input comes two
// ways: through the private X server, which Wine delivers as hardware input, and from a Windows
// program calling SendInput (injected input). One fresh Wine prefix serves the whole suite.
//
// What Wine does not model, and so these tests cannot show: the hook time-out (Wine never removes
// a hook), input outside Wine's own desktop, elevated windows and the secure desktop.
#include "process.h"
#include "xserver.h"

#include "core/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/input-event-codes.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string listenerPath = WINDOWS_LISTENER;
const std::string injectorPath = WINDOWS_INJECTOR;

// Wine's 64-bit loader itself: the wine script in front of it writes to standard error about a
// missing 32-bit part, which would hide what the program writes there.
std::string wineLoader;
std::string winePrefix;

// Wine hands X input on through its server and desktop process.
constexpr int lineTimeoutMs = lineWaitMs;
constexpr int quietMs = 600;
constexpr int startTimeoutMs = 30000;
constexpr uint16_t macSpace = 0x31;
constexpr uint16_t macKeyA = 0x00;
constexpr uint16_t macKeyB = 0x0B;

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> wineEnvironment() {
    return {"WINEPREFIX=" + winePrefix, "WINEDEBUG=-all", "WAYLAND_DISPLAY"};
}

std::string wineServer() {
    return std::filesystem::path(wineLoader).parent_path() / "wineserver";
}

Outcome runWine(const std::vector<std::string> &arguments, int timeoutMs = startTimeoutMs) {
    std::vector<std::string> argv = {wineLoader};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runToEnd(argv, "", wineEnvironment(), timeoutMs);
}

Child startHelper(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {wineLoader, listenerPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return spawnChild(argv, wineEnvironment());
}

// Sends the steps (see tests/win32/windows/inject.cpp) with SendInput from a Windows process.
void inject(const std::vector<std::string> &steps) {
    std::vector<std::string> arguments = {injectorPath};
    arguments.insert(arguments.end(), steps.begin(), steps.end());
    Outcome outcome = runWine(arguments);
    ASSERT_EQ(outcome.status, 0) << "the injector failed: " << outcome.errors;
}

// Ends a helper that is still listening: its input closes, it ends with status 0 and wrote nothing
// on standard error.
void endHelper(Child &child) {
    closeInput(child);
    EXPECT_EQ(readLine(child, lineTimeoutMs), "<eof>");
    EXPECT_EQ(waitChild(child, lineTimeoutMs), 0);
    EXPECT_EQ(drainErrors(child), "");
}

std::string scanStep(int inputCode, const char *how) {
    char step[32];
    snprintf(step, sizeof step, "key:%x:%s", inputCode, how);
    return step;
}

// Private X server, Wine prefix with a virtual desktop the size of the screen (without one, input
// through X reaches Wine only while one of its windows has the focus or the pointer), and a
// persistent Wine server so that each helper starts in about the time Windows would take.
class WineEnvironment : public ::testing::Environment {
    Child keeper;

  public:
    void SetUp() override {
        ASSERT_EQ(access(listenerPath.c_str(), X_OK), 0)
            << listenerPath
            << " is missing: build it with cmake --preset windows && cmake --build --preset "
               "windows (scripts/install-deps installs MinGW-w64)";
        ASSERT_EQ(access(injectorPath.c_str(), X_OK), 0) << injectorPath << " is missing";
        for (const char *candidate :
             {"/usr/lib/wine/wine64", "/usr/lib/x86_64-linux-gnu/wine/wine64"}) {
            if (access(candidate, X_OK) == 0)
                wineLoader = candidate;
        }
        ASSERT_FALSE(wineLoader.empty()) << "Wine (wine64) is not installed; scripts/install-deps "
                                            "installs it";
        ASSERT_TRUE(startXServer());
        char directory[] = "/tmp/hold-wine-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        winePrefix = directory;
        Outcome boot = runWine({"wineboot", "-i"}, 120000);
        ASSERT_EQ(boot.status, 0) << "wineboot failed: " << boot.errors;
        // Then a server that stays, so that each helper finds it running rather than starting one.
        runToEnd({wineServer(), "-w"}, "", wineEnvironment(), 120000);
        Outcome server = runToEnd({wineServer(), "-p"}, "", wineEnvironment(), startTimeoutMs);
        ASSERT_EQ(server.status, 0) << "wineserver failed: " << server.errors;
        for (const std::vector<std::string> &entry :
             {std::vector<std::string>{"reg", "add", "HKCU\\Software\\Wine\\Explorer", "/v",
                                       "Desktop", "/d", "Default", "/f"},
              std::vector<std::string>{"reg", "add", "HKCU\\Software\\Wine\\Explorer\\Desktops",
                                       "/v", "Default", "/d", "640x480", "/f"}}) {
            // Wine's reg, run just after the prefix is made, now and then fails without a word
            // and then succeeds: a few tries.
            Outcome added = runWine(entry);
            for (int attempt = 1; attempt < 3 && added.status != 0; ++attempt) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                added = runWine(entry);
            }
            ASSERT_EQ(added.status, 0) << "reg add failed: " << added.errors << added.output;
        }
        // Wine makes its desktop, whose window receives the input from X, when a program first
        // asks for the desktop window, and ends it some time after the last program: one that asks
        // and then waits keeps it, as on Windows, where the desktop is always there. A helper alone
        // never asks, and would hear nothing.
        keeper =
            spawnChild({wineLoader, injectorPath, "desktop", "sleep:3600000"}, wineEnvironment());
        Outcome warm = runWine({listenerPath, "--self-test"});
        ASSERT_EQ(warm.output, "self-test ok\n");
        // Input through X reaches Wine once its desktop window is up: until a key does, press one.
        bool reached = false;
        for (int attempt = 0; attempt < 30 && !reached; attempt++) {
            Child probe = startHelper({"--capture"});
            ASSERT_EQ(readLine(probe, startTimeoutMs), "ready");
            pressKey(KEY_Z);
            releaseKey(KEY_Z);
            reached = readLine(probe, 1000) == "assign KeyZ";
            closeInput(probe);
            waitChild(probe, lineTimeoutMs);
        }
        ASSERT_TRUE(reached) << "no key pressed through X reached Wine";
    }

    void TearDown() override {
        if (keeper.pid > 0) {
            kill(keeper.pid, SIGTERM);
            waitChild(keeper, startTimeoutMs);
        }
        if (!winePrefix.empty()) {
            runToEnd({wineServer(), "-k"}, "", wineEnvironment(), startTimeoutMs);
            std::error_code ignored;
            std::filesystem::remove_all(winePrefix, ignored);
        }
        stopXServer();
    }
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

// --- The process: modes, usage errors, statuses, and the bytes of its lines. ---

struct Invocation {
    std::vector<std::string> arguments;
    std::string output; // exactly: "\n" ends a line, never "\r\n"
    int status;
};

class WineProcess : public ::testing::TestWithParam<Invocation> {};

TEST_P(WineProcess, WritesExactlyItsLinesAndEndsWithItsStatus) {
    const Invocation &invocation = GetParam();
    std::vector<std::string> arguments = {listenerPath};
    arguments.insert(arguments.end(), invocation.arguments.begin(), invocation.arguments.end());
    Outcome outcome = runWine(arguments);
    EXPECT_EQ(outcome.output, invocation.output);
    EXPECT_EQ(outcome.status, invocation.status);
    EXPECT_EQ(outcome.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WineProcess,
    ::testing::Values(Invocation{{"--self-test"}, "self-test ok\n", 0},
                      Invocation{{"--request-permission"}, "ready\n", 0},
                      Invocation{{"--listen", "Space"}, "ready\n", 0}, // its input is empty
                      Invocation{{"--capture"}, "ready\n", 0}, Invocation{{}, "", 64},
                      Invocation{{"--listen"}, "", 64}, Invocation{{"--listen", "space"}, "", 64},
                      Invocation{{"--listen", "MouseLeft"}, "", 64},
                      Invocation{{"--listen", "KeyA", "KeyB"}, "", 64},
                      Invocation{{"--capture", "KeyA"}, "", 64},
                      Invocation{{"--self-test", "--self-test"}, "", 64},
                      Invocation{{"--help"}, "", 64}));

// --- Listening. ---

// Every name, held by one helper each, answers to its own input through X and to nothing else.
TEST(WineListener, EveryNameAnswersToItsInputAndOnlyToIt) {
    struct Input {
        std::string name;
        uint16_t macCode; // a key's position
        int xButton;      // or a button's X number
    };
    std::vector<Input> inputs;
    for (const Key &key : keys)
        inputs.push_back({key.name, key.code, 0});
    inputs.push_back({"MouseMiddle", 0, 2});
    inputs.push_back({"MouseBack", 0, 8});
    inputs.push_back({"MouseForward", 0, 9});

    std::vector<Child> helpers;
    for (const Input &input : inputs)
        helpers.push_back(startHelper({"--listen", input.name}));
    for (size_t i = 0; i < helpers.size(); i++)
        ASSERT_EQ(readLine(helpers[i], startTimeoutMs), "ready") << inputs[i].name;
    // Each input is let go at once rather than held until its "down" arrives: with this many
    // helpers under Wine on a loaded machine, that wait can outlast the half second after which a
    // helper takes its hooks for removed and installs them again (see the README), and helpers
    // that did so while their key was held were seen to answer with a second "down" and "up".
    // Which helper answers to which input is what this test is about.
    for (size_t i = 0; i < inputs.size(); i++) {
        const Input &input = inputs[i];
        if (input.xButton != 0) {
            pressButton(input.xButton);
            releaseButton(input.xButton);
        } else {
            pressMacKey(input.macCode);
            releaseMacKey(input.macCode);
        }
        EXPECT_EQ(readLine(helpers[i], lineTimeoutMs), "down") << input.name;
        EXPECT_EQ(readLine(helpers[i], lineTimeoutMs), "up") << input.name;
    }
    for (size_t i = 0; i < helpers.size(); i++) {
        EXPECT_TRUE(quietFor(helpers[i], i == 0 ? quietMs : 1))
            << inputs[i].name << " answered to another input: " << readLine(helpers[i], 1);
        endHelper(helpers[i]);
    }
}

struct Modifier {
    const char *name;
    int inputCode;
    bool refuses; // the key pressed with it gives no "down"
};

class WineModifiers : public ::testing::TestWithParam<Modifier> {};

// Shift, Control, Alt and the Windows keys refuse a key, on either side; Caps Lock does not; a
// mouse button counts whatever is held.
TEST_P(WineModifiers, RefuseAKeyButNeverAButton) {
    const Modifier &modifier = GetParam();
    Child key = startHelper({"--listen", "Space"});
    Child button = startHelper({"--listen", "MouseMiddle"});
    ASSERT_EQ(readLine(key, startTimeoutMs), "ready");
    ASSERT_EQ(readLine(button, startTimeoutMs), "ready");
    pressKey(modifier.inputCode);
    pressMacKey(macSpace);
    releaseMacKey(macSpace);
    pressButton(2);
    releaseButton(2);
    releaseKey(modifier.inputCode);
    if (modifier.inputCode == KEY_CAPSLOCK) { // back to unlocked
        pressKey(KEY_CAPSLOCK);
        releaseKey(KEY_CAPSLOCK);
    }
    EXPECT_EQ(readLine(button, lineTimeoutMs), "down");
    EXPECT_EQ(readLine(button, lineTimeoutMs), "up");
    if (!modifier.refuses) {
        EXPECT_EQ(readLine(key, lineTimeoutMs), "down");
        EXPECT_EQ(readLine(key, lineTimeoutMs), "up");
    }
    // Once the modifier is up, the key counts again.
    pressMacKey(macSpace);
    releaseMacKey(macSpace);
    EXPECT_EQ(readLine(key, lineTimeoutMs), "down");
    EXPECT_EQ(readLine(key, lineTimeoutMs), "up");
    endHelper(key);
    endHelper(button);
}

INSTANTIATE_TEST_SUITE_P(Held, WineModifiers,
                         ::testing::Values(Modifier{"LeftShift", KEY_LEFTSHIFT, true},
                                           Modifier{"RightShift", KEY_RIGHTSHIFT, true},
                                           Modifier{"LeftControl", KEY_LEFTCTRL, true},
                                           Modifier{"RightControl", KEY_RIGHTCTRL, true},
                                           Modifier{"LeftAlt", KEY_LEFTALT, true},
                                           Modifier{"RightAlt", KEY_RIGHTALT, true},
                                           Modifier{"LeftWindows", KEY_LEFTMETA, true},
                                           Modifier{"RightWindows", KEY_RIGHTMETA, true},
                                           Modifier{"CapsLock", KEY_CAPSLOCK, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A key-down of a key already down is an auto-repeat: the X server's own repeats of a held key,
// and repeated key-downs sent with SendInput, give no second "down".
TEST(WineListener, RepeatsGiveNoSecondDown) {
    Child helper = startHelper({"--listen", "Space"});
    ASSERT_EQ(readLine(helper, startTimeoutMs), "ready");
    pressMacKey(macSpace);
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "down");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // past the server's repeat delay
    releaseMacKey(macSpace);
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "up");
    inject({scanStep(KEY_SPACE, "down"), scanStep(KEY_SPACE, "down"), scanStep(KEY_SPACE, "down"),
            scanStep(KEY_SPACE, "up")});
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "down");
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "up");
    EXPECT_TRUE(quietFor(helper, quietMs));
    endHelper(helper);
}

// Injected input counts like any other: keys sent by scan code (plain and extended) or by
// virtual-key code alone, and the three buttons.
TEST(WineListener, InjectedInputCountsLikeAnyOther) {
    struct Injected {
        const char *name;
        std::vector<std::string> steps;
    };
    const Injected cases[] = {
        {"KeyA", {"key:1e:down", "key:1e:up"}},
        {"KeyQ", {"vkey:51:down", "vkey:51:up"}}, // Q's virtual-key code, no scan code
        {"F12", {"key:58:down", "key:58:up"}},
        {"Space", {"key:39:down", "key:39:up"}},
        {"MouseMiddle", {"button:2:down", "button:2:up"}},
        {"MouseBack", {"button:3:down", "button:3:up"}},
        {"MouseForward", {"button:4:down", "button:4:up"}},
    };
    for (const Injected &injected : cases) {
        Child helper = startHelper({"--listen", injected.name});
        ASSERT_EQ(readLine(helper, startTimeoutMs), "ready");
        // Right Control is an extended key: it refuses the key that comes with it.
        inject({"key:e01d:down", injected.steps[0], injected.steps[1], "key:e01d:up"});
        if (std::string(injected.name).rfind("Mouse", 0) == 0) {
            EXPECT_EQ(readLine(helper, lineTimeoutMs), "down") << injected.name;
            EXPECT_EQ(readLine(helper, lineTimeoutMs), "up") << injected.name;
        }
        inject(injected.steps);
        EXPECT_EQ(readLine(helper, lineTimeoutMs), "down") << injected.name;
        EXPECT_EQ(readLine(helper, lineTimeoutMs), "up") << injected.name;
        EXPECT_TRUE(quietFor(helper, quietMs)) << injected.name;
        endHelper(helper);
    }
}

// An input already held when listening starts counts only after it has been released.
TEST(WineListener, AnInputHeldAtStartCountsOnlyAfterItsRelease) {
    pressMacKey(macKeyA);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Child helper = startHelper({"--listen", "KeyA"});
    ASSERT_EQ(readLine(helper, startTimeoutMs), "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    releaseMacKey(macKeyA);
    EXPECT_TRUE(quietFor(helper, quietMs));
    pressMacKey(macKeyA);
    releaseMacKey(macKeyA);
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "down");
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "up");
    endHelper(helper);
}

// Capture assigns the first input pressed without a modifier, and nothing after it.
TEST(WineListener, CaptureAssignsTheFirstUnmodifiedInput) {
    Child helper = startHelper({"--capture"});
    ASSERT_EQ(readLine(helper, startTimeoutMs), "ready");
    pressKey(KEY_LEFTCTRL);
    pressMacKey(macKeyA);
    releaseMacKey(macKeyA);
    releaseKey(KEY_LEFTCTRL);
    pressMacKey(macKeyB);
    releaseMacKey(macKeyB);
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "assign KeyB");
    pressButton(9);
    releaseButton(9);
    EXPECT_TRUE(quietFor(helper, quietMs));
    endHelper(helper);
}

// The host closes the helper's input while the input is held: "up", then the end, status 0.
TEST(WineListener, ClosingInputWhileHeldWritesUpAndEnds) {
    Child helper = startHelper({"--listen", "Space"});
    ASSERT_EQ(readLine(helper, startTimeoutMs), "ready");
    pressMacKey(macSpace);
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "down");
    closeInput(helper);
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "up");
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "<eof>");
    EXPECT_EQ(waitChild(helper, lineTimeoutMs), 0);
    EXPECT_EQ(drainErrors(helper), "");
    releaseMacKey(macSpace);
}

// A host that stops reading fills the helper's output; the helper waits for room while its hook
// goes on queueing. Read at last, the lines still alternate, begin with "down" and end with "up",
// and the helper goes on answering.
TEST(WineListener, AFullOutputLosesNoLineAndTheHookStays) {
    constexpr int pairs = 3000;
    Child helper = startHelper({"--listen", "KeyA"});
    ASSERT_EQ(readLine(helper, startTimeoutMs), "ready");
    ASSERT_GT(fcntl(helper.output, F_SETPIPE_SZ, 4096), 0);
    inject({"pairs:1e:" + std::to_string(pairs)});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int downs = 0, ups = 0;
    std::string expected = "down";
    for (;;) {
        std::string line = readLine(helper, 2000);
        if (line == "<timeout>")
            break;
        ASSERT_EQ(line, expected) << "after " << downs << " downs and " << ups << " ups";
        (line == "down" ? downs : ups)++;
        expected = line == "down" ? "up" : "down";
    }
    EXPECT_EQ(downs, ups);
    EXPECT_GT(downs, 0);
    EXPECT_LE(downs, pairs);
    std::printf("a full output: %d of %d pairs came through whole\n", downs, pairs);
    pressMacKey(macKeyA);
    releaseMacKey(macKeyA);
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "down");
    EXPECT_EQ(readLine(helper, lineTimeoutMs), "up");
    endHelper(helper);
}

// A host that is gone closes its end of the output: the next line finds no reader (Wine says so
// in a way of its own, which the layer tells as EPIPE), and the helper ends with status 0.
TEST(WineListener, AReaderThatIsGoneEndsItAtTheNextLine) {
    Child helper = startHelper({"--listen", "KeyA"});
    ASSERT_EQ(readLine(helper, startTimeoutMs), "ready");
    close(helper.output);
    helper.output = -1;
    inject({"key:1e:down", "key:1e:up"});
    EXPECT_EQ(waitChild(helper, lineTimeoutMs), 0);
    EXPECT_EQ(drainErrors(helper), "");
}

// A full device fails the write for good (Wine and the runtime say ENOSPC): every mode whose line
// would have meant success ends with status 1, the listener and capture by themselves, with their
// input still open.
TEST(WineListener, AnOutputThatFailsForGoodEndsEachModeWithStatus1) {
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--self-test"}, std::vector<std::string>{"--request-permission"},
          std::vector<std::string>{"--listen", "KeyA"}, std::vector<std::string>{"--capture"}}) {
        SCOPED_TRACE(arguments[0]);
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        Streams toFull;
        toFull.output = full;
        std::vector<std::string> argv = {wineLoader, listenerPath};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Child helper = spawnChild(argv, wineEnvironment(), "", toFull);
        close(full);
        EXPECT_EQ(waitChild(helper, startTimeoutMs), 1);
        EXPECT_EQ(drainErrors(helper), "");
        closeInput(helper);
    }
}

// --- Figures: start to "ready", and a press through X to "down" on the host's pipe. ---

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double startMs;   // start to "ready", p50
    double pressMs;   // a press through X to "down" on the pipe, p50
    double releaseMs; // a release to "up", p50
};

// The same measure for the helper that `start` runs: starts to "ready", then presses of KeyA.
Figures measure(const std::function<Child()> &start) {
    constexpr int starts = 10;
    constexpr int presses = 40;
    std::vector<double> startMs, pressMs, releaseMs;
    for (int i = 0; i < starts; i++) {
        double started = nowMs();
        Child helper = start();
        EXPECT_EQ(readLine(helper, startTimeoutMs), "ready");
        startMs.push_back(nowMs() - started);
        endHelper(helper);
    }
    Child helper = start();
    EXPECT_EQ(readLine(helper, startTimeoutMs), "ready");
    for (int i = 0; i < presses; i++) {
        pressMacKey(macKeyA);
        double pressed = nowMs();
        EXPECT_EQ(readLine(helper, lineTimeoutMs), "down");
        pressMs.push_back(nowMs() - pressed);
        releaseMacKey(macKeyA);
        double released = nowMs();
        EXPECT_EQ(readLine(helper, lineTimeoutMs), "up");
        releaseMs.push_back(nowMs() - released);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    endHelper(helper);
    return {median(startMs), median(pressMs), median(releaseMs)};
}

// Under Wine beside the X tap of the Linux build, on the same server, measured the same way. Only
// printed: the figures depend on the machine and on Wine.
TEST(WineFigures, StartToReadyAndPressToDown) {
    Figures wine = measure([] { return startHelper({"--listen", "KeyA"}); });
    Figures x = measure([] {
        return spawnChild({LINUX_LISTENER, "--listen", "KeyA"}, {"WAYLAND_DISPLAY"});
    });
    std::printf("p50 figures        under Wine   X tap\n"
                "start to ready     %7.1f ms  %6.1f ms\n"
                "press to down      %7.2f ms  %6.2f ms\n"
                "release to up      %7.2f ms  %6.2f ms\n",
                wine.startMs, x.startMs, wine.pressMs, x.pressMs, wine.releaseMs, x.releaseMs);
    RecordProperty("wine_start_to_ready_ms", std::to_string(wine.startMs));
    RecordProperty("wine_press_to_down_ms", std::to_string(wine.pressMs));
    RecordProperty("x_start_to_ready_ms", std::to_string(x.startMs));
    RecordProperty("x_press_to_down_ms", std::to_string(x.pressMs));
}

} // namespace
