#include "looptimers.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

// CFRelease reaches it through its leading CompatObject.
static_assert(std::is_standard_layout_v<CompatRunLoopTimer>);

struct CompatString {
    const char *name;
};

namespace {

const CompatString defaultModeName{"kCFRunLoopDefaultMode"};
const CompatString commonModesName{"kCFRunLoopCommonModes"};

} // namespace

const CFRunLoopMode kCFRunLoopDefaultMode = &defaultModeName;
const CFRunLoopMode kCFRunLoopCommonModes = &commonModesName;

namespace {

// How late a repeating timer may fire, so that while other things wake the loop it fires in one of
// their passes rather than in a wake-up of its own. The schedule keeps to its slots regardless.
constexpr double leewayShare = 0.1;
constexpr double leewayLimit = 0.005;

void destroyTimer(CompatObject *object) {
    auto *timer = reinterpret_cast<CompatRunLoopTimer *>(object);
    if (timer->context.release != nullptr)
        timer->context.release(timer->context.info);
    delete timer;
}

} // namespace

bool compatRunsInDefaultMode(CFRunLoopMode mode) {
    return mode == kCFRunLoopDefaultMode || mode == kCFRunLoopCommonModes;
}

double compatTimerLeeway(const CompatRunLoopTimer *timer) {
    return timer->interval > 0 ? std::min(timer->interval * leewayShare, leewayLimit) : 0;
}

double compatTimerDue(const CompatRunLoopTimer *timer) {
    return timer->slot == 0 ? timer->origin : timer->origin + timer->slot * timer->interval;
}

// The first slot of the original schedule after now: no drift, and the slots a stall went
// past merge into the one firing that has just been made.
void compatTimerScheduleAfter(CompatRunLoopTimer *timer, double now) {
    double next =
        std::max(timer->slot + 1, std::floor((now - timer->origin) / timer->interval) + 1);
    if (timer->origin + next * timer->interval <= now)
        next += 1;
    timer->slot = next;
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags, CFIndex,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext *context) {
    if (compatCreationFails("CFRunLoopTimerCreate"))
        return nullptr;
    auto *timer = new CompatRunLoopTimer{};
    compatInitObject(&timer->object, destroyTimer);
    // Converted once: later changes of the wall clock do not move the schedule.
    timer->origin = compatMonotonicNow() + (fireDate - CFAbsoluteTimeGetCurrent());
    timer->interval = interval;
    timer->callout = callout;
    timer->valid = true;
    if (context != nullptr) {
        timer->context = *context;
        if (context->retain != nullptr)
            timer->context.info = const_cast<void *>(context->retain(context->info));
    }
    return timer;
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
    if (!timer->valid)
        return;
    timer->valid = false;
    compatLoopRemoveTimer(timer);
}
