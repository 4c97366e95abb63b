/*
 * Reference counting for the layer's objects and the mach ports built on it, plus its two clocks.
 * compatInitObject starts an object at one reference and counts it; each retain adds one, and the
 * release that brings the count to zero uncounts it and calls the destroy function given at init.
 * CFAbsoluteTimeGetCurrent reads wall time, while compatMonotonicNow gives the time that timer
 * schedules use.
 */
#include "internal.h"

#include <cstdlib>
#include <ctime>

const CFAllocatorRef kCFAllocatorDefault = nullptr;

namespace {

// CFAbsoluteTime counts from 2001-01-01 00:00:00 GMT; the system clock from 1970.
constexpr double unixSecondsAtReferenceDate = 978307200.0;

double secondsOn(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void destroyMachPort(CompatObject *object) {
    auto *port = reinterpret_cast<CompatMachPort *>(object);
    port->valid = false;
    if (port->ops->close != nullptr)
        port->ops->close(port);
    delete port;
}

} // namespace

void compatInitObject(CompatObject *object, void (*destroy)(CompatObject *)) {
    object->references = 1;
    object->destroy = destroy;
    compatCountObject(1);
}

void compatRetain(CompatObject *object) {
    object->references++;
}

void compatReleaseObject(CompatObject *object) {
    // Releasing what has no reference left is the caller's bug; the platform crashes on it too.
    if (object == nullptr || object->references <= 0)
        abort();
    // Only the release that reaches zero destroys; the count is already zero when destroy runs.
    if (--object->references > 0)
        return;
    compatCountObject(-1);
    object->destroy(object);
}

void CFRelease(CFTypeRef cf) {
    compatReleaseObject(static_cast<CompatObject *>(const_cast<void *>(cf)));
}

CFMachPortRef compatCreateMachPort(const CompatPortOps *ops, void *backend) {
    auto *port = new CompatMachPort{};
    compatInitObject(&port->object, destroyMachPort);
    port->ops = ops;
    port->backend = backend;
    port->valid = true;
    return port;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    // For example, a system time of 978307260 seconds gives 60.
    return secondsOn(CLOCK_REALTIME) - unixSecondsAtReferenceDate;
}

double compatMonotonicNow() {
    return secondsOn(CLOCK_MONOTONIC);
}
