// Modifiers are the user's keymap's: the program against a private X server whose keymap
// setxkbmap changes, with XTest pressing keys by position.
#include "process.h"
#include "xserver.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

namespace {

constexpr int quietMs = 300; // long enough for a line that should not come to have come

Child run(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {HOLD_LISTENER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return spawnChild(argv, {"WAYLAND_DISPLAY"});
}

void finish(Child &child) {
    closeInput(child);
    EXPECT_EQ(readLine(child), "<eof>");
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(drainErrors(child), "");
}

void tap(int inputCode) {
    pressKey(inputCode);
    releaseKey(inputCode);
}

// A key that the keymap makes something, and whether a press of KeyA counts as plain with it.
struct KeymapCase {
    const char *what;
    std::vector<std::string> keymap; // setxkbmap's arguments
    int key;                         // by position
    bool holds;                      // held over the press of KeyA; otherwise tapped before it
    bool locks;                      // its press locks: tapped once more after, to undo it
    bool modifies;                   // KeyA is then no plain press
};

const std::vector<std::string> nocaps = {"-layout", "us", "-option", "ctrl:nocaps"};
const std::vector<std::string> swapcaps = {"-layout", "us", "-option", "ctrl:swapcaps"};
const std::vector<std::string> swapAltWin = {"-layout", "us", "-option", "altwin:swap_alt_win"};
const std::vector<std::string> metaWin = {"-layout", "us", "-option", "altwin:meta_win"};
const std::vector<std::string> us = {"-layout", "us"};

const KeymapCase keymapCases[] = {
    {"Caps Lock's key as Control (ctrl:nocaps)", nocaps, KEY_CAPSLOCK, true, false, true},
    {"Control's key still Control (ctrl:nocaps)", nocaps, KEY_LEFTCTRL, true, false, true},
    {"Caps Lock's key as Control (ctrl:swapcaps)", swapcaps, KEY_CAPSLOCK, true, false, true},
    {"Control's key as Caps Lock (ctrl:swapcaps)", swapcaps, KEY_LEFTCTRL, true, true, false},
    {"Alt's key as Super (altwin:swap_alt_win)", swapAltWin, KEY_LEFTALT, true, false, true},
    {"Super's key as Alt (altwin:swap_alt_win)", swapAltWin, KEY_LEFTMETA, true, false, true},
    {"AltGr, the level-three shift (de)", {"-layout", "de"}, KEY_RIGHTALT, true, false, true},
    {"Meta on Super's key (altwin:meta_win)", metaWin, KEY_LEFTMETA, true, false, true},
    {"Num Lock locked (us)", us, KEY_NUMLOCK, false, true, false},
    {"Caps Lock locked (us)", us, KEY_CAPSLOCK, false, true, false},
};

// The case's key engaged around a press of KeyA; then let go, and any lock it made undone.
void engage(const KeymapCase &test) {
    if (test.holds)
        pressKey(test.key);
    else
        tap(test.key);
}

void disengage(const KeymapCase &test) {
    if (test.holds)
        releaseKey(test.key);
    if (test.locks)
        tap(test.key);
}

// Listening for KeyA and capturing, with the case's key engaged and then not.
void expectCase(const KeymapCase &test, Child &listener, Child &capture) {
    engage(test);
    pressKey(KEY_A);
    if (test.modifies) {
        EXPECT_TRUE(quietFor(listener, quietMs)) << "refused while modified";
        EXPECT_TRUE(quietFor(capture, 0)) << "assigned while modified";
    } else {
        EXPECT_EQ(readLine(listener), "down");
        EXPECT_EQ(readLine(capture), "assign KeyA");
    }
    releaseKey(KEY_A);
    if (!test.modifies) {
        EXPECT_EQ(readLine(listener), "up");
    }
    disengage(test);
    tap(KEY_A);
    EXPECT_EQ(readLine(listener), "down");
    EXPECT_EQ(readLine(listener), "up");
    if (test.modifies) {
        EXPECT_EQ(readLine(capture), "assign KeyA");
    }
}

// The keymap loaded before the program starts: it reads the keymap's modifiers when it attaches.
TEST(UserKeymap, ModifiersAreTheKeymapsWhenItIsSetBeforeTheStart) {
    for (const KeymapCase &test : keymapCases) {
        SCOPED_TRACE(test.what);
        ASSERT_NO_FATAL_FAILURE(setKeymap(test.keymap));
        Child listener = run({"--listen", "KeyA"});
        Child capture = run({"--capture"});
        ASSERT_EQ(readLine(listener), "ready");
        ASSERT_EQ(readLine(capture), "ready");
        expectCase(test, listener, capture);
        finish(listener);
        finish(capture);
    }
}

// The keymap changed while the program runs: it follows the change.
TEST(UserKeymap, ModifiersFollowTheKeymapWhenItChangesWhileRunning) {
    Child listener = run({"--listen", "KeyA"});
    ASSERT_EQ(readLine(listener), "ready");
    for (const KeymapCase &test : keymapCases) {
        SCOPED_TRACE(test.what);
        ASSERT_NO_FATAL_FAILURE(setKeymap(test.keymap));
        Child capture = run({"--capture"});
        ASSERT_EQ(readLine(capture), "ready");
        expectCase(test, listener, capture);
        finish(capture);
    }
    finish(listener);
}

// Names are positions: a switch to a layout where the key right of Tab types A changes neither
// which key KeyQ is nor the held key's one down and one up.
TEST(UserKeymap, ALayoutSwitchWhileAKeyIsHeldKeepsNamesAsPositions) {
    ASSERT_NO_FATAL_FAILURE(setKeymap({"-layout", "us,fr", "-option", "grp:caps_toggle"}));
    Child listener = run({"--listen", "KeyQ"});
    ASSERT_EQ(readLine(listener), "ready");
    pressKey(KEY_Q);
    EXPECT_EQ(readLine(listener), "down");
    tap(KEY_CAPSLOCK); // to the French layout, the key still held
    pressKey(KEY_Q);   // an auto-repeat of the held key
    releaseKey(KEY_Q);
    EXPECT_EQ(readLine(listener), "up");
    tap(KEY_A); // types Q now
    EXPECT_TRUE(quietFor(listener, quietMs));
    tap(KEY_Q); // types A now
    EXPECT_EQ(readLine(listener), "down");
    EXPECT_EQ(readLine(listener), "up");
    Child capture = run({"--capture"});
    ASSERT_EQ(readLine(capture), "ready");
    tap(KEY_Q);
    EXPECT_EQ(readLine(capture), "assign KeyQ");
    EXPECT_EQ(readLine(listener), "down");
    EXPECT_EQ(readLine(listener), "up");
    tap(KEY_CAPSLOCK); // back to the US layout
    EXPECT_TRUE(quietFor(listener, quietMs));
    finish(capture);
    finish(listener);
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);
    return RUN_ALL_TESTS();
}
