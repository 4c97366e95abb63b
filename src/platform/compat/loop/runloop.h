// The run loop and the objects it runs, as the loop of each system (runloop.cpp, runloop-win32.cpp)
// and the objects' own file (loopobjects.cpp) share them.
//
// Of the platform's run loop this layer keeps what the program uses: one loop, run on one thread
// (the one that calls CFRunLoopRun); one mode, the default one, which the common
// modes include; descriptor watches whose callback comes once per enabling; a tap's port; timers
// on a fixed schedule; and stopping from a callback, which makes the run return after it. A run
// does not nest: CFRunLoopRun called while the loop runs returns at once. Every callback comes on
// the loop's thread, one at a time.
#pragma once

#include "looptimers.h"

struct CompatRunLoopSource {
    CompatObject object;
    CompatMachPort *port;             // what it serves: a tap's port,
    CompatFileDescriptor *descriptor; // or a descriptor watch; it holds a reference to either
    bool valid;
    CompatRunLoop *loop; // the loop that holds a reference to it, if one does
};

// What a loop needs, beyond the descriptor, to wait for a descriptor to become readable; nothing
// where it can poll the descriptor itself.
struct CompatDescriptorWatch;

struct CompatFileDescriptor {
    CompatObject object;
    int fd;
    bool closeOnInvalidate;
    bool valid;
    CFOptionFlags enabled; // one-shot: each callback type is cleared when it fires
    CFFileDescriptorCallBack callout;
    CFFileDescriptorContext context;
    CompatRunLoopSource *source; // the one source made for it, while it lives
    CompatDescriptorWatch *watch;
};

// The loop lets go of the source, if it holds it.
void compatLoopRemoveSource(CompatRunLoopSource *source);

// What each loop does for a descriptor watch: make what it waits with (false when it cannot), take
// an enabling of callbacks, and stop waiting and free that, at invalidation or the last release,
// whichever comes first.
bool compatWatchDescriptor(CompatFileDescriptor *f);
void compatEnableDescriptor(CompatFileDescriptor *f, CFOptionFlags callBackTypes);
void compatUnwatchDescriptor(CompatFileDescriptor *f);
