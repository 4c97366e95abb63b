// The run loop over MsgWaitForMultipleObjectsEx: one loop per thread, one wait per pass, woken by
// a message posted to the thread (a tap's port has events queued), by the event of a descriptor
// watch, or by the time-out of the earliest timer. A pass collects what is ready, retains it, then
// calls back one at a time, so that a callback may invalidate, release or add anything. Runs do
// not nest: a CFRunLoopRun from inside a callback returns at once.
//
// Windows cannot wait for a pipe or a console to become readable without reading it, so each
// descriptor watch has a thread of its own that waits for that (a read of no bytes blocks until a
// pipe has data or is broken) and sets the watch's event; it takes nothing that the program's own
// read is to read, and waits again only when the program enables the callback again.
#include "runloop.h"

#include <algorithm>
#include <atomic>
#include <io.h>
#include <limits>
#include <vector>
#include <windows.h>

namespace {

struct Ready {
    CompatObject *object; // retained until the pass ends
    CompatRunLoopSource *source;
    CompatRunLoopTimer *timer;
};

} // namespace

struct CompatRunLoop {
    std::vector<CompatRunLoopSource *> sources; // each holds a reference
    std::vector<CompatRunLoopTimer *> timers;   // each holds a reference
    std::vector<HANDLE> waited; // kept from pass to pass, so a run allocates nothing
    std::vector<Ready> ready;
    DWORD thread = 0;
    bool running = false;
    bool stopRequested = false;
    ~CompatRunLoop();
};

struct CompatDescriptorWatch {
    int fd;
    HANDLE readable; // set by the watching thread, reset when the callback fires
    HANDLE wanted;   // set to make the watching thread wait for readability again
    HANDLE stop;     // set when the watch ends
    HANDLE thread;   // null until the callback is first enabled
    bool watching;   // the thread waits, or has found the descriptor readable
};

namespace {

// How long invalidating a watch waits for its thread to end; one that a read holds longer is
// left to end with the process.
constexpr DWORD watchEndWaitMs = 1000;

// How often a pipe is looked at where a read of no bytes does not wait for data.
constexpr DWORD pipeRecheckMs = 50;

thread_local CompatRunLoop currentLoop;

template <typename T>
void eraseFrom(std::vector<T *> &list, T *item) {
    auto at = std::find(list.begin(), list.end(), item);
    if (at != list.end())
        list.erase(at);
}

// Waits until the descriptor's handle has something to read, or is at its end, without reading
// any of it; false when the watch ended first.
bool awaitReadable(CompatDescriptorWatch *w) {
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(w->fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return true; // the read will fail, and that is the news
    DWORD mode = 0;
    switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE:
        for (;;) {
            // Data, or a pipe whose writer is gone: either is for the read to find.
            DWORD available = 0;
            if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0)
                return true;
            // A read of no bytes returns once there is data or the pipe breaks. Wine's returns at
            // once: then the pipe is looked at again after a pause.
            char none = 0;
            DWORD count = 0;
            ReadFile(handle, &none, 0, &count, nullptr);
            if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0)
                return WaitForSingleObject(w->stop, 0) != WAIT_OBJECT_0;
            if (WaitForSingleObject(w->stop, pipeRecheckMs) == WAIT_OBJECT_0)
                return false;
        }
    case FILE_TYPE_CHAR:
        if (!GetConsoleMode(handle, &mode))
            return true; // NUL and other devices answer a read at once
        for (;;) {
            // A console's read returns a whole line, so it is readable once a line was entered;
            // records a read would skip (key releases, the mouse, focus) are dropped here, or the
            // handle would stay signalled.
            HANDLE both[2] = {handle, w->stop};
            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0)
                return false;
            INPUT_RECORD records[64];
            DWORD count = 0;
            if (!PeekConsoleInputW(handle, records, 64, &count) || count == 0)
                return true;
            bool typed = false;
            for (DWORD i = 0; i < count; i++) {
                const INPUT_RECORD &record = records[i];
                if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown ||
                    record.Event.KeyEvent.uChar.UnicodeChar == 0)
                    continue;
                if (record.Event.KeyEvent.uChar.UnicodeChar == L'\r')
                    return true;
                typed = true;
            }
            if (!typed) {
                ReadConsoleInputW(handle, records, count, &count);
                continue;
            }
            if (WaitForSingleObject(w->stop, 50) == WAIT_OBJECT_0)
                return false;
        }
    default:
        return true; // a file is always readable
    }
}

DWORD WINAPI watchDescriptor(void *argument) {
    auto *w = static_cast<CompatDescriptorWatch *>(argument);
    HANDLE both[2] = {w->wanted, w->stop};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
        if (!awaitReadable(w))
            break;
        SetEvent(w->readable);
    }
    return 0;
}

// False when a read holds the thread past the wait: it is left to end with the process, and what
// it uses with it.
bool endWatch(CompatDescriptorWatch *w) {
    if (w->thread == nullptr)
        return true;
    SetEvent(w->stop);
    // A read of no bytes on a pipe returns only with data: cancel it until the thread has ended.
    bool ended = false;
    for (DWORD waited = 0; waited < watchEndWaitMs && !ended; waited += 10) {
        ended = WaitForSingleObject(w->thread, 10) == WAIT_OBJECT_0;
        if (!ended)
            CancelSynchronousIo(w->thread);
    }
    CloseHandle(w->thread);
    w->thread = nullptr;
    return ended;
}

bool portPending(CompatMachPort *port) {
    return port->ops->pending != nullptr && port->ops->pending(port);
}

double portWakeAt(CompatMachPort *port) {
    return port->ops->wakeAt != nullptr ? port->ops->wakeAt(port) : 0;
}

// Milliseconds to wait for the deadline, rounded up so that a wake never comes before it.
DWORD waitFor(double deadline, double now) {
    if (deadline == std::numeric_limits<double>::infinity())
        return INFINITE;
    double wait = std::max(0.0, deadline - now) * 1000;
    return static_cast<DWORD>(std::min<long long>(compatRoundUp(wait), INFINITE - 1));
}

// The messages the wait woke for say only "look at the ports": the ports tell what is queued.
void dropMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void runPass(CompatRunLoop *loop) {
    double now = compatMonotonicNow();
    double deadline = std::numeric_limits<double>::infinity();
    loop->waited.clear();
    for (CompatRunLoopSource *source : loop->sources) {
        if (source->descriptor != nullptr) {
            if ((source->descriptor->enabled & kCFFileDescriptorReadCallBack) != 0)
                loop->waited.push_back(source->descriptor->watch->readable);
            continue;
        }
        if (portPending(source->port))
            deadline = now;
        double wake = portWakeAt(source->port);
        if (wake > 0)
            deadline = std::min(deadline, wake);
    }
    for (CompatRunLoopTimer *timer : loop->timers)
        deadline = std::min(deadline, compatTimerDue(timer) + compatTimerLeeway(timer));
    // MWMO_INPUTAVAILABLE: a message already in the queue, seen or not, ends the wait at once.
    MsgWaitForMultipleObjectsEx(static_cast<DWORD>(loop->waited.size()), loop->waited.data(),
                                waitFor(deadline, now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    dropMessages();

    now = compatMonotonicNow();
    loop->ready.clear();
    for (CompatRunLoopSource *source : loop->sources) {
        bool due;
        if (source->descriptor != nullptr) {
            CompatFileDescriptor *f = source->descriptor;
            due = (f->enabled & kCFFileDescriptorReadCallBack) != 0 &&
                  WaitForSingleObject(f->watch->readable, 0) == WAIT_OBJECT_0;
        } else {
            double wake = portWakeAt(source->port);
            due = portPending(source->port) || (wake > 0 && wake <= now);
        }
        if (due)
            loop->ready.push_back(Ready{&source->object, source, nullptr});
    }
    // Timers after sources: a timer that came due while input was waiting does not hold it up.
    for (CompatRunLoopTimer *timer : loop->timers) {
        if (now >= compatTimerDue(timer))
            loop->ready.push_back(Ready{&timer->object, nullptr, timer});
    }
    for (Ready &entry : loop->ready)
        compatRetain(entry.object);
    for (const Ready &entry : loop->ready) {
        if (loop->stopRequested)
            break;
        if (entry.timer != nullptr) {
            CompatRunLoopTimer *timer = entry.timer;
            if (!timer->valid || !timer->inLoop)
                continue;
            if (timer->callout != nullptr)
                timer->callout(timer, timer->context.info);
            if (!timer->valid)
                continue;
            if (timer->interval > 0)
                compatTimerScheduleAfter(timer, compatMonotonicNow());
            else
                CFRunLoopTimerInvalidate(timer);
            continue;
        }
        CompatRunLoopSource *source = entry.source;
        if (!source->valid || source->loop != loop)
            continue;
        if (source->port != nullptr) {
            if (source->port->valid)
                source->port->ops->serve(source->port);
            continue;
        }
        CompatFileDescriptor *f = source->descriptor;
        if ((f->enabled & kCFFileDescriptorReadCallBack) == 0)
            continue; // an earlier callback disabled it
        f->enabled &= ~kCFFileDescriptorReadCallBack;
        f->watch->watching = false;
        ResetEvent(f->watch->readable);
        if (f->callout != nullptr)
            f->callout(f, kCFFileDescriptorReadCallBack, f->context.info);
    }
    for (const Ready &entry : loop->ready)
        compatReleaseObject(entry.object);
}

void makeRoom(CompatRunLoop *loop) {
    if (loop->running)
        return;
    loop->waited.reserve(loop->sources.size());
    loop->ready.reserve(loop->sources.size() + loop->timers.size());
}

} // namespace

CompatRunLoop::~CompatRunLoop() {
    while (!sources.empty()) {
        CompatRunLoopSource *source = sources.back();
        sources.pop_back();
        source->loop = nullptr;
        compatReleaseObject(&source->object);
    }
    while (!timers.empty()) {
        CompatRunLoopTimer *timer = timers.back();
        timers.pop_back();
        timer->inLoop = false;
        compatReleaseObject(&timer->object);
    }
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    if (currentLoop.thread == 0) {
        // The thread's message queue exists from its first look at it; a tap posts to it.
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        currentLoop.thread = GetCurrentThreadId();
    }
    return &currentLoop;
}

void CFRunLoopRun(void) {
    CompatRunLoop *loop = CFRunLoopGetCurrent();
    if (loop->running)
        return;
    loop->running = true;
    while (!loop->stopRequested && (!loop->sources.empty() || !loop->timers.empty()))
        runPass(loop);
    loop->stopRequested = false;
    loop->running = false;
}

// Only a running loop has a run to stop; a stop with none under way is forgotten.
void CFRunLoopStop(CFRunLoopRef rl) {
    if (rl->running)
        rl->stopRequested = true;
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
    if (!compatRunsInDefaultMode(mode) || !source->valid || source->loop != nullptr)
        return;
    compatRetain(&source->object);
    rl->sources.push_back(source);
    source->loop = rl;
    makeRoom(rl);
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
    if (!compatRunsInDefaultMode(mode) || !timer->valid || timer->inLoop)
        return;
    compatRetain(&timer->object);
    rl->timers.push_back(timer);
    timer->inLoop = true;
    makeRoom(rl);
}

void compatLoopRemoveSource(CompatRunLoopSource *source) {
    CompatRunLoop *loop = source->loop;
    if (loop == nullptr)
        return;
    source->loop = nullptr;
    eraseFrom(loop->sources, source);
    compatReleaseObject(&source->object);
}

bool compatWatchDescriptor(CompatFileDescriptor *f) {
    auto *w = new CompatDescriptorWatch{};
    w->fd = f->fd;
    w->readable = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->wanted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    w->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    f->watch = w;
    if (w->readable != nullptr && w->wanted != nullptr && w->stop != nullptr)
        return true;
    compatUnwatchDescriptor(f);
    return false;
}

// Only the read callback is watched for: the program asks for no other.
void compatEnableDescriptor(CompatFileDescriptor *f, CFOptionFlags callBackTypes) {
    CompatDescriptorWatch *w = f->watch;
    if (w == nullptr || (callBackTypes & kCFFileDescriptorReadCallBack) == 0)
        return;
    f->enabled |= kCFFileDescriptorReadCallBack;
    if (w->watching)
        return;
    if (w->thread == nullptr) {
        w->thread = CreateThread(nullptr, 64 * 1024, watchDescriptor, w,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (w->thread == nullptr) {
            SetEvent(w->readable); // unwatched, the callback runs at once and its read decides
            w->watching = true;
            return;
        }
    }
    w->watching = true;
    SetEvent(w->wanted);
}

void compatUnwatchDescriptor(CompatFileDescriptor *f) {
    CompatDescriptorWatch *w = f->watch;
    if (w == nullptr)
        return;
    f->watch = nullptr;
    if (!endWatch(w))
        return;
    for (HANDLE event : {w->readable, w->wanted, w->stop}) {
        if (event != nullptr)
            CloseHandle(event);
    }
    delete w;
}

// This loop asks its ports, and waits for what they give it, afresh on every pass.
void compatAskPortsAgain() {}

void compatDescriptorClosed() {}

void compatLoopRemoveTimer(CompatRunLoopTimer *timer) {
    if (!timer->inLoop)
        return;
    timer->inLoop = false;
    eraseFrom(currentLoop.timers, timer);
    compatReleaseObject(&timer->object);
}
