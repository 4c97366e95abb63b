// The session's entry points where input comes from an X server or the kernel's event devices:
// which of the two the session offers is decided once per call, from its environment.
#include "sessiontap.h"

#include "IOKit.h"

#include <cstdlib>

// A Wayland compositor, or the console, gives an X client nothing of what other applications
// get: there the kernel's devices are the only view of the whole session's input.
bool compatSessionOnDevices() {
    const char *wayland = getenv("WAYLAND_DISPLAY");
    const char *display = getenv("DISPLAY");
    return (wayland != nullptr && wayland[0] != '\0') || display == nullptr || display[0] == '\0';
}

bool CGPreflightListenEventAccess(void) {
    return compatSessionOnDevices() ? compatDeviceListenAccess() : compatXListenAccess();
}

// Neither backend has a permission to ask for: an X server lets any of its clients listen, and
// the event devices are readable or not (by membership of the group that owns them).
bool IOHIDRequestAccess(IOHIDRequestType requestType) {
    return requestType == kIOHIDRequestTypeListenEvent && CGPreflightListenEventAccess();
}

// Only a listen-only tap can be had: the layer never changes or holds back input.
CFMachPortRef CGEventTapCreate(CGEventTapLocation, CGEventTapPlacement, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback,
                               void *userInfo) {
    if (compatCreationFails("CGEventTapCreate"))
        return nullptr;
    if (options != kCGEventTapOptionListenOnly || eventsOfInterest == 0 || callback == nullptr)
        return nullptr;
    if (compatSessionOnDevices())
        return compatCreateDeviceTap(eventsOfInterest, callback, userInfo);
    return compatCreateXTap(eventsOfInterest, callback, userInfo);
}

bool CGEventSourceKeyState(CGEventSourceStateID, CGKeyCode key) {
    int inputCode = compatInputKeyCode(key);
    if (inputCode < 0)
        return false;
    return compatSessionOnDevices() ? compatDeviceKeyDown(inputCode) : compatXKeyDown(inputCode);
}

bool CGEventSourceButtonState(CGEventSourceStateID, CGMouseButton button) {
    return compatSessionOnDevices() ? compatDeviceButtonDown(button) : compatXButtonDown(button);
}
