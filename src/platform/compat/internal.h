// What the compat layer's files share among themselves; not part of the platform interface.
#pragma once

#include "CoreFoundation.h"
#include "CoreGraphics.h"

// Every object handed out by a Create call starts with this header, so that CFRelease can free
// any of them and the layer can count the live ones.
struct CompatObject {
    long references;
    void (*destroy)(CompatObject *object); // frees the object itself
};

// Counts the object as alive with one reference.
void compatInitObject(CompatObject *object, void (*destroy)(CompatObject *));
void compatRetain(CompatObject *object);
void compatReleaseObject(CompatObject *object);

// The tests' hooks (testing/testing.h) exist only in the test variant of this layer, built with
// HOLD_TEST_HOOKS; in the program they are nothing and cost nothing.
#ifdef HOLD_TEST_HOOKS
bool compatCreationFails(const char *function); // a test asked this Create call to fail
void compatCountObject(long change);            // objects made minus objects freed
bool compatDropsEventType(uint32_t type);       // a test asked the tap to miss events of the type
#else
static inline bool compatCreationFails(const char *) {
    return false;
}
static inline void compatCountObject(long) {}
static inline bool compatDropsEventType(uint32_t) {
    return false;
}
#endif

// Seconds on a clock that never jumps.
double compatMonotonicNow();

// A non-negative value rounded up to a whole number. Done here rather than by the maths library,
// which the program then need not load.
inline long long compatRoundUp(double value) {
    auto whole = static_cast<long long>(value);
    return static_cast<double>(whole) < value ? whole + 1 : whole;
}

// What a tap's port offers the run loop that holds its source. Every hook runs on the loop's
// thread and never blocks. A port's answers change only while it is served, or while the program
// calls into the tap (sessiontap.cpp's entry points): the loop asks again after either, and
// otherwise keeps the answers, so that a pass that only fires a timer does not ask.
struct CompatPortOps {
    int (*descriptor)(CFMachPortRef port); // to wait on for readability, or -1 for none now
    bool (*pending)(CFMachPortRef port);   // events already read and queued: serve at once
    double (*wakeAt)(CFMachPortRef port);  // monotonic time to serve it anyway, or 0 for never
    void (*serve)(CFMachPortRef port);     // delivers what is ready to the callback
    void (*close)(CFMachPortRef port);     // frees the backend when the port goes
};

struct CompatMachPort {
    CompatObject object;
    const CompatPortOps *ops;
    void *backend;
    bool valid;                          // false once invalidated: its source never fires again
    CFRunLoopSourceRef source = nullptr; // the one run-loop source made for it, while it lives
};

// A port with one reference; the backend belongs to it from now on.
CFMachPortRef compatCreateMachPort(const CompatPortOps *ops, void *backend);

// Has the loop ask every port again before it next sleeps: a port's answers may have changed other
// than while it was served.
void compatAskPortsAgain();

// A backend closed a descriptor that its port gave the loop: the loop asks again and watches its
// descriptors afresh, since another descriptor may take the number.
void compatDescriptorClosed();

// An event as the tap hands it to its callback; fields are indexed by CGEventField.
constexpr int compatEventFieldCount = 11;

struct CompatEvent {
    CompatObject object;
    CGEventType type;
    CGEventFlags flags;
    int64_t fields[compatEventFieldCount];
};
