// What a source of the session's input provides. A backend is one wing (x11/, devices/, portal/,
// win32/) and one entry in the table of sessiontap.cpp, which chooses among them once per tap; it
// reports what it reads through session.h and calls nothing above it. Every function runs on the
// run loop's thread, and none waits for its input without a deadline.
#pragma once

#include "session.h"

struct CompatBackend {
    // True when the session's input is this backend's to read, as the session's variables say.
    bool (*suits)();
    // True when this process may listen to its input now; never prompts.
    bool (*listenAccess)();
    // A tap on its input: a port whose backend pointer is a CompatSessionTap made with
    // compatInitSessionTap, and whose operations serve it in the run loop. NULL when the input
    // cannot be had.
    CFMachPortRef (*createTap)(CGEventMask mask, CGEventTapCallBack callback, void *userInfo);
    // CGEventTapEnable's work.
    void (*enable)(CompatSessionTap *tap, bool enable);
    // Whether a key (kernel key code) or a button (kernel button code) is down now.
    bool (*keyDown)(int inputCode);
    bool (*buttonDown)(int kernelButton);
};

// The backends, for the table.
extern const CompatBackend compatXBackend;      // an X server's XInput 2 raw events
extern const CompatBackend compatDeviceBackend; // the kernel's event devices
extern const CompatBackend compatPortalBackend; // the desktop's global-shortcuts portal
extern const CompatBackend compatHookBackend;   // Windows' low-level input hooks
