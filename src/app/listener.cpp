#include "listener.h"

#include "../core/tracker.h"
#include "../platform/input.h"
#include "pollinterval.h"
#include "status.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

CFRunLoopRef runLoop = nullptr;

namespace {

// The signals that end a host's child (kill, Ctrl-C, a closed terminal) end the listener as the
// end of its input does. The handler only records the signal and wakes the run loop through a
// pipe that the loop watches; the loop's callback does the rest.
constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t stopSignal = 0;
int wakePipe[2] = {-1, -1};

void noteStopSignal(int number) {
    int saved = errno;
    stopSignal = number;
    char byte = 0;
    ssize_t ignored = write(wakePipe[1], &byte, 1); // a full pipe is already a wake-up
    (void)ignored;
    errno = saved;
}

bool openWakePipe() {
    if (pipe(wakePipe) != 0)
        return false;
    for (int end : wakePipe) {
        fcntl(end, F_SETFD, FD_CLOEXEC);
        fcntl(end, F_SETFL, O_NONBLOCK);
    }
    return true;
}

void closeWakePipe() {
    close(wakePipe[0]);
    close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

// Without SA_RESTART, so that a write of a line that waits on a host that never reads is
// interrupted rather than wedging the process. A signal that the host set to be ignored stays
// ignored, as a child started with nohup or in the background expects.
void catchStopSignals() {
    struct sigaction action {};
    action.sa_handler = noteStopSignal;
    sigemptyset(&action.sa_mask);
    for (int number : stopSignals) {
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaction(number, &action, nullptr);
    }
}

// The process ends as the signal would have ended it, so that the host sees the same exit.
void endBySignal(int number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
}

constexpr CGEventMask listenedEvents =
    CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) |
    CGEventMaskBit(kCGEventOtherMouseDown) | CGEventMaskBit(kCGEventOtherMouseUp);

// Invalidating the port takes its source off the run loop, so nothing of the tap outlives us.
void releaseTap(CFRunLoopSourceRef tapSource) {
    CFMachPortInvalidate(tap);
    if (tapSource != nullptr)
        CFRelease(tapSource);
    CFRelease(tap);
    tap = nullptr;
}

void releaseWatch(CFFileDescriptorRef watch, CFRunLoopSourceRef watchSource) {
    CFFileDescriptorInvalidate(watch);
    if (watchSource != nullptr)
        CFRelease(watchSource);
    CFRelease(watch);
}

} // namespace

void watchParent(CFFileDescriptorRef descriptor, CFOptionFlags, void *) {
    char discarded[16];
    ssize_t count = read(STDIN_FILENO, discarded, sizeof discarded);
    // A pipe that the host made non-blocking, and shares, may have nothing left by the time this
    // reads it; that, and an interrupted read, is not the end of the input.
    bool ended =
        count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (ended) {
        CFRunLoopStop(runLoop);
        return;
    }
    CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
}

void watchSignals(CFFileDescriptorRef, CFOptionFlags, void *) {
    CFRunLoopStop(runLoop);
}

void checkRelease(CFRunLoopTimerRef, void *) {
    // No line can reach the host any more (it is gone, or the output failed): end as at the end
    // of input.
    if (outputLost) {
        CFRunLoopStop(runLoop);
        return;
    }
    if (capture)
        return;
    if (!held && !waitForRelease)
        return;
    releaseIfMissing(initiallyHeld(selection));
}

int runListener() {
    selectInput(capture ? nullptr : selection);
    if (!CGPreflightListenEventAccess()) {
        report("permission");
        return statusNoPermission;
    }
    tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                           listenedEvents, input, nullptr);
    if (tap == nullptr) {
        report("permission");
        return statusNoPermission;
    }
    runLoop = CFRunLoopGetCurrent();
    CFRunLoopSourceRef tapSource = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    if (tapSource == nullptr) {
        releaseTap(nullptr);
        return statusFailed;
    }
    CFRunLoopAddSource(runLoop, tapSource, kCFRunLoopCommonModes);

    if (!capture)
        waitForRelease = initiallyHeld(selection);

    CFFileDescriptorRef watch =
        CFFileDescriptorCreate(kCFAllocatorDefault, STDIN_FILENO, false, watchParent, nullptr);
    if (watch == nullptr) {
        releaseTap(tapSource);
        return statusFailed;
    }
    CFRunLoopSourceRef watchSource =
        CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, watch, 0);
    if (watchSource == nullptr) {
        releaseWatch(watch, nullptr);
        releaseTap(tapSource);
        return statusFailed;
    }
    CFRunLoopAddSource(runLoop, watchSource, kCFRunLoopCommonModes);
    CFFileDescriptorEnableCallBacks(watch, kCFFileDescriptorReadCallBack);

    if (!openWakePipe()) {
        releaseWatch(watch, watchSource);
        releaseTap(tapSource);
        return statusFailed;
    }
    CFFileDescriptorRef wake =
        CFFileDescriptorCreate(kCFAllocatorDefault, wakePipe[0], false, watchSignals, nullptr);
    CFRunLoopSourceRef wakeSource =
        wake != nullptr ? CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, wake, 0)
                        : nullptr;
    if (wakeSource == nullptr) {
        if (wake != nullptr)
            releaseWatch(wake, nullptr);
        closeWakePipe();
        releaseWatch(watch, watchSource);
        releaseTap(tapSource);
        return statusFailed;
    }
    CFRunLoopAddSource(runLoop, wakeSource, kCFRunLoopCommonModes);
    CFFileDescriptorEnableCallBacks(wake, kCFFileDescriptorReadCallBack);

    CFRunLoopTimerRef poll =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + pollInterval,
                             pollInterval, 0, 0, checkRelease, nullptr);
    if (poll == nullptr) {
        releaseWatch(wake, wakeSource);
        closeWakePipe();
        releaseWatch(watch, watchSource);
        releaseTap(tapSource);
        return statusFailed;
    }
    CFRunLoopAddTimer(runLoop, poll, kCFRunLoopCommonModes);

    catchStopSignals();
    CGEventTapEnable(tap, true);
    report("ready");
    CFRunLoopRun();

    if (held) {
        held = false;
        report("up");
    }
    CFRunLoopTimerInvalidate(poll);
    CFRelease(poll);
    CGEventTapEnable(tap, false);
    releaseWatch(wake, wakeSource);
    releaseWatch(watch, watchSource);
    releaseTap(tapSource);
    if (stopSignal != 0)
        endBySignal(stopSignal);
    closeWakePipe();
    return statusOk;
}
