/*
 * Installs a listen-only session event tap whose callback appends each event, with its key code,
 * repeat, button and flag fields, to the global seen. It also runs the current run loop until a
 * wanted count is reached or a one-shot timer fires. awaitEvents sets awaited so that the callback
 * stops the loop; otherwise runLoopFor's timer stops it. The tap's source goes on the run loop of
 * the thread that calls openTap, so the waiting must happen on that thread.
 */
#include "recordingtap.h"

#include <cstdint>

std::vector<Seen> seen;

namespace {

CFMachPortRef tap = nullptr;
CFRunLoopSourceRef tapSource = nullptr;
// SIZE_MAX means no count is awaited, so the callback never stops the loop.
size_t awaited = SIZE_MAX;

CGEventRef record(CGEventTapProxy, CGEventType type, CGEventRef event, void *) {
    Seen entry{type, 0, 0, 0, 0, event};
    if (type == kCGEventKeyDown || type == kCGEventKeyUp || type == kCGEventFlagsChanged) {
        entry.code = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
        entry.repeat = CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat);
    }
    if (type == kCGEventOtherMouseDown || type == kCGEventOtherMouseUp)
        entry.button = CGEventGetIntegerValueField(event, kCGMouseEventButtonNumber);
    // The disabled notices have the highest type values, so flags are read only for real events.
    if (type < kCGEventTapDisabledByTimeout)
        entry.flags = CGEventGetFlags(event);
    seen.push_back(entry);
    // Enabling the tap again on a disabled notice keeps it receiving later events.
    if (type >= kCGEventTapDisabledByTimeout)
        CGEventTapEnable(tap, true);
    if (seen.size() >= awaited)
        CFRunLoopStop(CFRunLoopGetCurrent());
    return event;
}

void stopLoop(CFRunLoopTimerRef, void *) {
    CFRunLoopStop(CFRunLoopGetCurrent());
}

} // namespace

CFMachPortRef openTap(CGEventMask mask) {
    closeTap();
    // Each new tap starts with an empty record.
    seen.clear();
    tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                           mask, record, nullptr);
    if (tap == nullptr)
        return nullptr;
    tapSource = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), tapSource, kCFRunLoopCommonModes);
    CGEventTapEnable(tap, true);
    return tap;
}

void closeTap() {
    if (tap == nullptr)
        return;
    CGEventTapEnable(tap, false);
    CFMachPortInvalidate(tap);
    CFRelease(tapSource);
    CFRelease(tap);
    tap = nullptr;
    tapSource = nullptr;
}

CFMachPortRef currentTap() {
    return tap;
}

bool awaitEvents(size_t count, double seconds) {
    if (seen.size() < count) {
        awaited = count;
        runLoopFor(seconds);
        awaited = SIZE_MAX;
    }
    return seen.size() >= count;
}

void runLoopFor(double seconds) {
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
        kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + seconds, 0, 0, 0, stopLoop, nullptr);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    // Returns once the callback or the timer calls CFRunLoopStop.
    CFRunLoopRun();
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
}

std::vector<Seen> seenOfType(CGEventType type) {
    std::vector<Seen> found;
    for (const Seen &entry : seen) {
        if (entry.type == type)
            found.push_back(entry);
    }
    return found;
}
