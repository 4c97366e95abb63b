// The objects the run loop runs: the run-loop sources of a tap's port and of a descriptor watch,
// the descriptor watches and the timers, each freed by its last release.
#include "runloop.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unistd.h>

// CFRelease reaches these through their leading CompatObject.
static_assert(std::is_standard_layout_v<CompatRunLoopSource>);
static_assert(std::is_standard_layout_v<CompatFileDescriptor>);
static_assert(std::is_standard_layout_v<CompatRunLoopTimer>);
static_assert(std::is_standard_layout_v<CompatMachPort>);

namespace {

constexpr CFOptionFlags descriptorCallBacks =
    kCFFileDescriptorReadCallBack | kCFFileDescriptorWriteCallBack;

// How late a repeating timer may fire, so that while other things wake the loop it fires in one of
// their passes rather than in a wake-up of its own. The schedule keeps to its slots regardless.
constexpr double leewayShare = 0.1;
constexpr double leewayLimit = 0.005;

void invalidateSource(CompatRunLoopSource *source) {
    if (!source->valid)
        return;
    source->valid = false;
    compatRetain(&source->object); // the loop may hold the last reference
    compatLoopRemoveSource(source);
    compatReleaseObject(&source->object);
}

void destroySource(CompatObject *object) {
    auto *source = reinterpret_cast<CompatRunLoopSource *>(object);
    if (source->port != nullptr) {
        source->port->source = nullptr;
        compatReleaseObject(&source->port->object);
    } else {
        source->descriptor->source = nullptr;
        compatReleaseObject(&source->descriptor->object);
    }
    delete source;
}

CompatRunLoopSource *createSource(CompatMachPort *port, CompatFileDescriptor *descriptor) {
    auto *source = new CompatRunLoopSource{};
    compatInitObject(&source->object, destroySource);
    source->port = port;
    source->descriptor = descriptor;
    source->valid = true;
    compatRetain(port != nullptr ? &port->object : &descriptor->object);
    return source;
}

// Its source, if it had one, is gone already: the source held a reference to it.
void destroyFileDescriptor(CompatObject *object) {
    auto *f = reinterpret_cast<CompatFileDescriptor *>(object);
    if (f->valid && f->closeOnInvalidate)
        close(f->fd);
    if (f->context.release != nullptr)
        f->context.release(f->context.info);
    delete f;
}

void destroyTimer(CompatObject *object) {
    auto *timer = reinterpret_cast<CompatRunLoopTimer *>(object);
    if (timer->context.release != nullptr)
        timer->context.release(timer->context.info);
    delete timer;
}

} // namespace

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

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
    if (compatCreationFails("CFMachPortCreateRunLoopSource") || !port->valid)
        return nullptr;
    if (port->source != nullptr) {
        compatRetain(&port->source->object);
        return port->source;
    }
    port->source = createSource(port, nullptr);
    return port->source;
}

void CFMachPortInvalidate(CFMachPortRef port) {
    if (!port->valid)
        return;
    port->valid = false;
    compatRetain(&port->object); // its source may hold the last reference
    if (port->source != nullptr)
        invalidateSource(port->source);
    compatReleaseObject(&port->object);
}

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef, CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext *context) {
    if (compatCreationFails("CFFileDescriptorCreate") || fd < 0)
        return nullptr;
    auto *f = new CompatFileDescriptor{};
    compatInitObject(&f->object, destroyFileDescriptor);
    f->fd = fd;
    f->closeOnInvalidate = closeOnInvalidate != 0;
    f->valid = true;
    f->callout = callout;
    if (context != nullptr) {
        f->context = *context;
        if (context->retain != nullptr)
            f->context.info = context->retain(context->info);
    }
    return f;
}

CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef, CFFileDescriptorRef f,
                                                       CFIndex) {
    if (compatCreationFails("CFFileDescriptorCreateRunLoopSource") || !f->valid)
        return nullptr;
    if (f->source != nullptr) {
        compatRetain(&f->source->object);
        return f->source;
    }
    f->source = createSource(nullptr, f);
    return f->source;
}

void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) {
    if (f->valid)
        f->enabled |= callBackTypes & descriptorCallBacks;
}

void CFFileDescriptorInvalidate(CFFileDescriptorRef f) {
    if (!f->valid)
        return;
    f->valid = false;
    f->enabled = 0;
    compatRetain(&f->object); // its source may hold the last reference
    if (f->source != nullptr)
        invalidateSource(f->source);
    if (f->closeOnInvalidate)
        close(f->fd);
    compatReleaseObject(&f->object);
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
