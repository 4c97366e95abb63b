/*
 * Turns the system's key and extra-mouse-button events into named presses and releases for the
 * tracker, and answers whether a named input is down right now. The tap's callback `input` works
 * from the event's type, key code or button number, autorepeat field and modifier flags, and
 * passes each key or extra-button event to `controlInput`. `tap` must hold the tap's port before
 * events arrive, because the callback enables that port again after the system disables it.
 */
#include "input.h"

#include "../core/keys.h"
#include "../core/tracker.h"

#include <cstring>

CFMachPortRef tap = nullptr;

namespace {

constexpr CGEventFlags modifierMask = kCGEventFlagMaskShift | kCGEventFlagMaskControl |
                                      kCGEventFlagMaskAlternate | kCGEventFlagMaskCommand;

// Button numbers follow the platform's count, where 0 is left and 1 is right. Any number other
// than 2, 3 or 4 gets no name.
const char *nameForButton(int64_t button) {
    switch (button) {
    case 2:
        return "MouseMiddle";
    case 3:
        return "MouseBack";
    case 4:
        return "MouseForward";
    default:
        return nullptr;
    }
}

} // namespace

CGEventRef input(CGEventTapProxy, CGEventType type, CGEventRef event, void *) {
    uint32_t kind = type;
    // The two tap-disabled types are the largest event type values, so this one comparison catches
    // both the timeout and the user-input case.
    if (kind >= kCGEventTapDisabledByTimeout) {
        // Whatever was held may have been released unseen: close the hold, then listen again.
        if (held) {
            held = false;
            report("up");
        }
        CGEventTapEnable(tap, true);
        return event;
    }
    // Flags-changed events and left or right button events pass through without a notification.
    bool pressed = kind == kCGEventKeyDown || kind == kCGEventOtherMouseDown;
    bool released = kind == kCGEventKeyUp || kind == kCGEventOtherMouseUp;
    if (!pressed && !released)
        return event;
    const char *name;
    bool repeat = false;
    if (kind == kCGEventKeyDown || kind == kCGEventKeyUp) {
        // Only the low 16 bits make a key code.
        auto code = static_cast<uint16_t>(
            CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode) & 0xFFFF);
        name = nameForCode(code);
        if (pressed)
            repeat = CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) != 0;
    } else {
        // A button without a name still reaches `controlInput`, with a null name.
        name = nameForButton(CGEventGetIntegerValueField(event, kCGMouseEventButtonNumber));
    }
    // Caps lock is left out of the mask, so it alone does not count as modified.
    bool modified = (CGEventGetFlags(event) & modifierMask) != 0;
    controlInput(name, pressed, released, modified, repeat);
    return event;
}

bool initiallyHeld(const char *name) {
    const Key *key = keyNamed(name);
    if (key != nullptr)
        return CGEventSourceKeyState(kCGEventSourceStateCombinedSessionState, key->code);
    // Any name that is neither a key nor one of the two buttons checked below reads button 4.
    CGMouseButton button = static_cast<CGMouseButton>(4);
    if (strcmp(name, "MouseMiddle") == 0)
        button = kCGMouseButtonCenter;
    else if (strcmp(name, "MouseBack") == 0)
        button = static_cast<CGMouseButton>(3);
    return CGEventSourceButtonState(kCGEventSourceStateCombinedSessionState, button);
}

void selectInput(const char *name) {
    const Key *key = name != nullptr ? keyNamed(name) : nullptr;
    // A null or unknown name selects every input. On macOS the call does nothing.
    compatSelectInput(key != nullptr ? key->code : compatAnyInputs);
}
