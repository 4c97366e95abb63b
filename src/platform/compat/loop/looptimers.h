// What every run loop of the layer shares: its modes, and its timers with their schedule. Each
// run loop (runloop.cpp, runloop-win32.cpp) holds timers and fires them; this part makes them,
// keeps their schedule and invalidates them.
#pragma once

#include "internal.h"

struct CompatRunLoopTimer {
    CompatObject object;
    double origin;   // monotonic time of the first firing, fixed at creation
    double interval; // seconds; not positive for a timer that fires once
    double slot;     // the next firing is slot intervals after origin
    CFRunLoopTimerCallBack callout;
    CFRunLoopTimerContext context;
    bool valid;
    bool inLoop; // the loop holds a reference to it
};

// There is one mode, the default one; the common modes include it.
bool compatRunsInDefaultMode(CFRunLoopMode mode);

// The loop lets go of the timer, if it holds it; each run loop defines it.
void compatLoopRemoveTimer(CompatRunLoopTimer *timer);

// A timer's schedule: when it is next due, how late it may fire so as to share a wake-up with
// other work, and its next slot once it has fired at `now`.
double compatTimerDue(const CompatRunLoopTimer *timer);
double compatTimerLeeway(const CompatRunLoopTimer *timer);
void compatTimerScheduleAfter(CompatRunLoopTimer *timer, double now);
