// The objects the run loop runs: the run-loop sources of a tap's port and of a descriptor watch,
// and the descriptor watches, each freed by its last release. (The timers are looptimers.cpp's.)
#include "runloop.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unistd.h>

// CFRelease reaches these through their leading CompatObject.
static_assert(std::is_standard_layout_v<CompatRunLoopSource>);
static_assert(std::is_standard_layout_v<CompatFileDescriptor>);
static_assert(std::is_standard_layout_v<CompatMachPort>);

namespace {

// Idempotent: a second call finds valid false and returns. The retain and release around
// compatLoopRemoveSource keep the source alive while the loop drops its reference, and the closing
// release destroys it if nothing else holds it.
void invalidateSource(CompatRunLoopSource *source) {
    if (!source->valid)
        return;
    source->valid = false;
    compatRetain(&source->object); // the loop may hold the last reference
    compatLoopRemoveSource(source);
    compatReleaseObject(&source->object);
}

// Exactly one of port and descriptor is set, as createSource is given. The owner's back pointer is
// cleared so it no longer hands out the freed source, then the reference taken in createSource is
// dropped, which may destroy the owner.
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

// The source is returned with one reference, the caller's, and holds one on its owner until
// destroySource.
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
    compatUnwatchDescriptor(f);
    // An invalidated descriptor was already closed by CFFileDescriptorInvalidate, so this closes
    // it only when that never ran.
    if (f->valid && f->closeOnInvalidate)
        close(f->fd);
    if (f->context.release != nullptr)
        f->context.release(f->context.info);
    delete f;
}

} // namespace

// One source per port: a later call returns the same source with one more reference, so each
// caller releases its own. Returns null for an invalidated port.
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

// valid is cleared first, so a nested call returns at once. The port is not freed here; only its
// last release does that.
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
    // The watch is made before compatInitObject, so on failure f is freed with delete and the
    // object count is never touched.
    if (!compatWatchDescriptor(f)) {
        delete f;
        return nullptr;
    }
    compatInitObject(&f->object, destroyFileDescriptor);
    f->fd = fd;
    f->closeOnInvalidate = closeOnInvalidate != 0;
    f->valid = true;
    f->callout = callout;
    if (context != nullptr) {
        // info is replaced by what retain returned; destroyFileDescriptor hands it to release.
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
    // Enabling an invalidated descriptor does nothing.
    if (f->valid)
        compatEnableDescriptor(f, callBackTypes);
}

void CFFileDescriptorInvalidate(CFFileDescriptorRef f) {
    if (!f->valid)
        return;
    f->valid = false;
    // Clearing enabled makes a pass that already collected this descriptor skip its callback.
    f->enabled = 0;
    compatRetain(&f->object); // its source may hold the last reference
    // The watch ends before the descriptor is closed, so the loop no longer waits on a number that
    // close frees.
    compatUnwatchDescriptor(f);
    if (f->source != nullptr)
        invalidateSource(f->source);
    if (f->closeOnInvalidate)
        close(f->fd);
    compatReleaseObject(&f->object);
}
