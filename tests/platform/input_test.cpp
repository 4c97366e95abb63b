// The tap callback over synthesized events: platform numbers in, tracker lines out.
#include "core/tracker.h"
#include "platform/input.h"
#include "tracking.h"

#include <gtest/gtest.h>

#include <string>

namespace {

CGEventRef keyEvent(bool down, int64_t code, CGEventFlags flags = 0, int64_t autorepeat = 0) {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 0, down);
    CGEventSetIntegerValueField(event, kCGKeyboardEventKeycode, code);
    CGEventSetIntegerValueField(event, kCGKeyboardEventAutorepeat, autorepeat);
    CGEventSetFlags(event, flags);
    return event;
}

CGEventRef buttonEvent(bool down, int64_t button, CGEventFlags flags = 0) {
    CGEventRef event =
        CGEventCreateMouseEvent(nullptr, down ? kCGEventOtherMouseDown : kCGEventOtherMouseUp,
                                CGPoint{0, 0}, kCGMouseButtonCenter);
    CGEventSetIntegerValueField(event, kCGMouseEventButtonNumber, button);
    CGEventSetFlags(event, flags);
    return event;
}

// Hands the event to the callback as the tap would, and returns what it wrote.
std::string deliver(CGEventRef event, CGEventType type) {
    // Output is caught around the callback alone, so the returned string holds only what this one
    // event made it write.
    testing::internal::CaptureStdout();
    CGEventRef returned = input(nullptr, type, event, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // Every test leans on this check as well: whatever the callback writes, the tap must get the
    // same event back.
    EXPECT_EQ(returned, event) << "the event must be passed on unchanged";
    return out;
}

// Takes the type from the event itself and releases the event afterwards, so it is for events
// built here; the two-argument form releases nothing and lets a test pass nullptr or a different
// type.
std::string deliver(CGEventRef event) {
    std::string out = deliver(event, CGEventGetType(event));
    CFRelease(event);
    return out;
}

const CGEventFlags shift = kCGEventFlagMaskShift, control = kCGEventFlagMaskControl,
                   option = kCGEventFlagMaskAlternate, command = kCGEventFlagMaskCommand;
// Flags expected not to count as modifiers: Caps Lock, keypad, Help, Fn, non-coalesced and the low
// byte, all set at once to show that none of them refuses a press.
const CGEventFlags harmless = kCGEventFlagMaskAlphaShift | kCGEventFlagMaskNumericPad |
                              kCGEventFlagMaskHelp | kCGEventFlagMaskSecondaryFn |
                              kCGEventFlagMaskNonCoalesced | 0xFF;

TEST(Input, KeyPressesInListenMode) {
    struct Case {
        const char *selection;
        int64_t code;
        CGEventFlags flags;
        int64_t autorepeat;
        const char *line;
    };
    // Each row is one press of a fresh tracking session. For example, 0x10000 keeps 0 in its low
    // 16 bits and so still reads as KeyA, while autorepeat -1 is refused like 1.
    const Case cases[] = {
        {"KeyA", 0x00, 0, 0, "down\n"},    // code zero is a real key
        {"KeyA", 0x10000, 0, 0, "down\n"}, // only the low 16 bits name the key
        {"KeyA", 0x01, 0, 0, ""},          // another key
        {"KeyS", 0x01, 0, 0, "down\n"},
        {"F9", 0x65, 0, 0, "down\n"},
        {"F11", 0x67, 0, 0, "down\n"},
        {"Space", 0x31, harmless, 0, "down\n"}, // Caps Lock, Fn and keypad bits do not count
        {"KeyA", 0x00, kCGEventFlagMaskAlphaShift, 0, "down\n"},
        {"KeyA", 0x00, shift, 0, ""},
        {"KeyA", 0x00, control, 0, ""},
        {"KeyA", 0x00, option, 0, ""},
        {"KeyA", 0x00, command, 0, ""},
        {"KeyA", 0x00, shift | kCGEventFlagMaskAlphaShift, 0, ""},
        {"KeyA", 0x00, 0, 1, ""}, // an auto-repeat press
        {"KeyA", 0x00, 0, -1, ""},
        {"Backquote", 0x32, 0, 0, "down\n"},
    };
    // Restarting tracking for each row puts every press on an idle tracker, so one row's hold
    // cannot swallow the next row's press.
    for (const Case &c : cases) {
        startTracking(c.selection);
        EXPECT_EQ(deliver(keyEvent(true, c.code, c.flags, c.autorepeat)), c.line)
            << c.selection << " code " << std::hex << c.code << " flags " << c.flags;
    }
}

// The flags and the repeat field vary while the expected line stays "up\n", so the release is
// matched by its code alone.
TEST(Input, KeyReleaseIgnoresModifiersAndTheRepeatField) {
    for (CGEventFlags flags : {CGEventFlags{0}, shift, command | option}) {
        startTracking("KeyA");
        // Sets the hold directly instead of pressing first, so the only line written is the
        // release's own.
        held = true;
        EXPECT_EQ(deliver(keyEvent(false, 0x00, flags, 1)), "up\n") << flags;
        EXPECT_FALSE(held);
    }
}

TEST(Input, MouseButtons) {
    struct Case {
        const char *selection;
        int64_t button;
        CGEventFlags flags;
        const char *line;
    };
    // Button numbers are read whole. 2 + 2^32 and 3 + 2^16 share their low bits with MouseMiddle
    // and MouseBack, yet neither may match; negative numbers and 0, 1 and 5 must not either.
    const Case cases[] = {
        {"MouseMiddle", 2, 0, "down\n"},
        {"MouseBack", 3, 0, "down\n"},
        {"MouseForward", 4, 0, "down\n"},
        {"MouseBack", 3, command, "down\n"}, // a modifier does not refuse a button
        {"MouseMiddle", 2, shift | control | option, "down\n"},
        {"MouseForward", 5, 0, ""},
        {"MouseMiddle", 0, 0, ""},
        {"MouseMiddle", 1, 0, ""},
        {"MouseMiddle", 2 + (int64_t{1} << 32), 0, ""}, // compared whole, not cut short
        {"MouseBack", 3 + (int64_t{1} << 16), 0, ""},
        {"MouseMiddle", -2, 0, ""},
        {"MouseMiddle", 3, 0, ""},
    };
    for (const Case &c : cases) {
        startTracking(c.selection);
        EXPECT_EQ(deliver(buttonEvent(true, c.button, c.flags)), c.line)
            << c.selection << " button " << c.button;
    }
    startTracking("MouseBack");
    held = true;
    // A release with Shift still ends the mouse hold, just as modifiers never refuse a button
    // press.
    EXPECT_EQ(deliver(buttonEvent(false, 3, shift)), "up\n");
}

TEST(Input, CaptureMode) {
    struct Case {
        CGEventRef event;
        const char *line;
    };
    // A null selection starts capture mode.
    startTracking(nullptr);
    // The rows share one session and run in order, so the Backquote row is the first plain press
    // of a named input, and the later rows show that nothing follows it.
    const Case cases[] = {
        {keyEvent(true, 0x35), ""},                         // Escape has no name
        {keyEvent(true, 0x7A), ""},                         // F1 neither
        {buttonEvent(true, 5), ""},                         // nor button 5
        {keyEvent(true, 0x00, shift), ""},                  // a modified press is refused
        {buttonEvent(true, 3, command), ""},                // a modified button too
        {keyEvent(false, 0x00), ""},                        // a release is never assigned
        {keyEvent(true, 0x32, 0, 1), "assign Backquote\n"}, // a plain repeat press is
        {keyEvent(true, 0x00), ""},                         // and nothing after the first
        {buttonEvent(true, 2), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(deliver(c.event), c.line);
    // After the one assignment the tracker is marked assigned, and capture never sets held.
    EXPECT_TRUE(assigned);
    EXPECT_FALSE(held);
}

TEST(Input, OtherEventTypesAreIgnored) {
    startTracking("KeyA");
    // The event is a plain KeyA press, but the type handed over is taken as given, so for each of
    // these types nothing is written and no hold starts.
    for (CGEventType type : {kCGEventNull, kCGEventLeftMouseDown, kCGEventLeftMouseUp,
                             kCGEventRightMouseDown, kCGEventFlagsChanged, kCGEventScrollWheel,
                             kCGEventOtherMouseDragged, static_cast<CGEventType>(0xFFFFFFFD)}) {
        CGEventRef event = keyEvent(true, 0x00);
        EXPECT_EQ(deliver(event, type), "") << type;
        CFRelease(event);
        EXPECT_FALSE(held);
    }
}

TEST(Input, DisabledNoticeClosesTheHoldEveryTime) {
    // Both kinds of disabled notice act the same.
    for (CGEventType notice : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
        startTracking("KeyA");
        held = true;
        // An open hold is closed with an "up" line.
        EXPECT_EQ(deliver(nullptr, notice), "up\n");
        EXPECT_FALSE(held);
        EXPECT_EQ(deliver(nullptr, notice), ""); // not held: nothing, but the tap is enabled again

        startTracking("KeyA");
        waitForRelease = true;
        // A pending wait for a release is left as it was.
        EXPECT_EQ(deliver(nullptr, notice), "");
        EXPECT_TRUE(waitForRelease);

        startTracking(nullptr);
        // In capture mode the notice writes nothing and assigns nothing.
        EXPECT_EQ(deliver(nullptr, notice), "");
        EXPECT_FALSE(assigned);
    }
}

} // namespace
