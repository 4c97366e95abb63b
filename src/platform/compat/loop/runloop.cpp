// The run loop: one sleep per pass, woken by a watched descriptor, a tap's port or the time-out of
// the earliest deadline. A pass collects what is ready, retains it, then calls back one at a time,
// so a callback may invalidate, release or add anything. What part of the platform's contract is
// kept is said in runloop.h.
//
// The loop sleeps on an epoll instance of the descriptors its sources ask it to watch, made anew
// whenever that set changes or a backend has closed one of them: ppoll() registers with and leaves
// every descriptor on every sleep, which alone made an idle wake-up of the release poll cost a
// fifth more than a process that only sleeps. ppoll() watches a set that epoll refuses (a regular
// file, a closed or repeated descriptor). Deadlines come from the epoll_wait time-out while the
// loop is idle, and from a timer descriptor in the set (the alarm) once input wakes it, so that a
// run of events does not arm and cancel a kernel timer for every sleep.
#include "runloop.h"

#include "directcalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

struct Ready {
    CompatObject *object; // retained until the pass ends
    CompatRunLoopSource *source;
    CompatRunLoopTimer *timer;
    CFOptionFlags types; // descriptor callbacks that came due
};

// What the loop learnt of one of its sources: its entry in polled, or -1, and when a port is to
// be served whatever its descriptor says (infinity for never); `stale` once a port was served and
// has to be asked again.
struct Watched {
    int pollIndex;
    double dueAt;
    bool stale;
};

// What one pass needs, kept from pass to pass and given room as things are added, so that a run
// allocates nothing. What the sources want watched is kept too, for as long as it holds: a port
// that was served is asked again, and all of them once a source is added, removed or changed, or
// the program called into a tap (compatAskPortsAgain). A pass that only fires a timer then asks
// nothing of its sources, and one that serves an event asks only its port.
struct Pass {
    std::vector<pollfd> polled;
    std::vector<Watched> watched; // one for each of the loop's sources
    double sourcesDeadline = 0;   // the earliest dueAt
    bool watchedStale = true;     // every source is to be asked again
    std::vector<Ready> ready;
};

} // namespace

struct CompatRunLoop {
    std::vector<CompatRunLoopSource *> sources; // each holds a reference
    std::vector<CompatRunLoopTimer *> timers;   // each holds a reference
    Pass pass;
    bool running = false;
    bool stopRequested = false;
    // The epoll instance of what `registered` lists, made anew for each set of descriptors the
    // sources ask for, so that none of its registrations outlives the open file it was made for;
    // -1 while there is none for the present set. `pollerRefused` when epoll cannot watch the set:
    // ppoll watches it then. `descriptorClosed` once a backend closed a descriptor it gave the
    // loop, whose number another may take.
    int poller = -1;
    bool pollerRefused = false;
    bool descriptorClosed = true;
    std::vector<pollfd> registered;
    // A timer descriptor in every poller, edge-triggered, set to the deadline the loop sleeps
    // until (-1 if there is none: the time-out does its job then).
    int alarm = -1;
    bool alarmTried = false;
    // `alarmAt` is the deadline it is set for, infinity once it has gone off or while unset.
    // `wokenByInput` when the last sleep ended for a descriptor rather than a deadline.
    double alarmAt = std::numeric_limits<double>::infinity();
    bool wokenByInput = false;
    // A time that has passed, read from the clock or learnt from a deadline that has: a pass for
    // an event reads no clock, since the alarm says when a deadline comes.
    double knownTime = 0;
    ~CompatRunLoop();
};

namespace {

// How long to wait before watching descriptors again after ppoll failed for a reason other than
// a signal, so that a lasting failure (a lowered descriptor limit, no memory) does not spin.
constexpr double failedPollPause = 0.1;

// With a closed or broken descriptor the read has to run to find out; its failure is the news.
constexpr short readableEvents = POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr short writableEvents = POLLOUT | POLLHUP | POLLERR | POLLNVAL;

CompatRunLoop theLoop;

template <typename T>
void eraseFrom(std::vector<T *> &list, T *item) {
    auto at = std::find(list.begin(), list.end(), item);
    if (at != list.end())
        list.erase(at);
}

int portDescriptor(CompatMachPort *port) {
    return port->ops->descriptor != nullptr ? port->ops->descriptor(port) : -1;
}

bool portPending(CompatMachPort *port) {
    return port->ops->pending != nullptr && port->ops->pending(port);
}

double portWakeAt(CompatMachPort *port) {
    return port->ops->wakeAt != nullptr ? port->ops->wakeAt(port) : 0;
}

// Seconds as a timespec, rounded up, so that a wake never comes before the deadline and turns into
// another wait.
timespec timespecOf(double seconds) {
    timespec value{};
    double whole = std::floor(seconds);
    value.tv_sec = static_cast<time_t>(whole);
    value.tv_nsec = static_cast<long>(compatRoundUp((seconds - whole) * 1e9));
    if (value.tv_nsec >= 1000000000L) {
        value.tv_sec += 1;
        value.tv_nsec -= 1000000000L;
    }
    return value;
}

timespec *timeoutUntil(double deadline, double now, timespec &storage) {
    if (deadline == std::numeric_limits<double>::infinity())
        return nullptr;
    storage = timespecOf(std::min(std::max(0.0, deadline - now), 1e9));
    return &storage;
}

// Room for everything the loop holds, so that arrays grow only when something is added. A running
// loop makes room at the start of its next pass: the present one may be walking its arrays.
void makeRoom(CompatRunLoop *loop) {
    if (loop->running)
        return;
    loop->pass.polled.reserve(loop->sources.size());
    loop->pass.watched.reserve(loop->sources.size());
    loop->pass.ready.reserve(loop->sources.size() + loop->timers.size());
    loop->registered.reserve(loop->sources.size());
}

// The loop's timer descriptor, made the first time a poller is.
int alarmOf(CompatRunLoop *loop) {
    if (!loop->alarmTried) {
        loop->alarmTried = true;
        loop->alarm = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }
    return loop->alarm;
}

void dropPoller(CompatRunLoop *loop) {
    if (loop->poller >= 0)
        close(loop->poller);
    loop->poller = -1;
    loop->pollerRefused = false;
}

bool sameDescriptors(const std::vector<pollfd> &a, const std::vector<pollfd> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].fd != b[i].fd || a[i].events != b[i].events)
            return false;
    }
    return true;
}

// The poller goes when what it watches is no longer what the sources ask for.
void keepPollerFor(CompatRunLoop *loop, const Pass &pass) {
    if (!loop->descriptorClosed && sameDescriptors(loop->registered, pass.polled))
        return;
    dropPoller(loop);
    loop->descriptorClosed = false;
    loop->registered.reserve(pass.polled.size());
    loop->registered = pass.polled;
}

constexpr double never = std::numeric_limits<double>::infinity();

// When a port is to be served whatever its descriptor says.
double portDueAt(CompatMachPort *port, double now) {
    if (portPending(port))
        return now;
    double wake = portWakeAt(port);
    return wake > 0 ? wake : never;
}

// Asks each source what it wants watched, and when a port is to be served whatever its
// descriptor says.
void askSources(CompatRunLoop *loop, Pass &pass, double now) {
    pass.polled.clear();
    pass.watched.clear();
    pass.polled.reserve(loop->sources.size());
    pass.watched.reserve(loop->sources.size());
    pass.ready.reserve(loop->sources.size() + loop->timers.size());
    pass.sourcesDeadline = never;
    for (CompatRunLoopSource *source : loop->sources) {
        Watched entry{-1, never, false};
        if (source->descriptor != nullptr) {
            CompatFileDescriptor *f = source->descriptor;
            short events = 0;
            if ((f->enabled & kCFFileDescriptorReadCallBack) != 0)
                events |= POLLIN;
            if ((f->enabled & kCFFileDescriptorWriteCallBack) != 0)
                events |= POLLOUT;
            if (events != 0) {
                entry.pollIndex = static_cast<int>(pass.polled.size());
                pass.polled.push_back(pollfd{f->fd, events, 0});
            }
        } else {
            CompatMachPort *port = source->port;
            int fd = portDescriptor(port);
            if (fd >= 0) {
                entry.pollIndex = static_cast<int>(pass.polled.size());
                pass.polled.push_back(pollfd{fd, POLLIN, 0});
            }
            entry.dueAt = portDueAt(port, now);
            pass.sourcesDeadline = std::min(pass.sourcesDeadline, entry.dueAt);
        }
        pass.watched.push_back(entry);
    }
    pass.watchedStale = false;
    keepPollerFor(loop, pass);
}

// Asks the ports that were served again; false when one gives another descriptor, and every
// source has to be asked.
bool askServedPorts(CompatRunLoop *loop, Pass &pass, double now) {
    pass.sourcesDeadline = never;
    for (size_t i = 0; i < pass.watched.size(); ++i) {
        Watched &entry = pass.watched[i];
        if (entry.stale) {
            CompatMachPort *port = loop->sources[i]->port;
            int fd = portDescriptor(port);
            if (fd != (entry.pollIndex >= 0 ? pass.polled[entry.pollIndex].fd : -1))
                return false;
            entry.dueAt = portDueAt(port, now);
            entry.stale = false;
        }
        pass.sourcesDeadline = std::min(pass.sourcesDeadline, entry.dueAt);
    }
    return true;
}

// Returns the earliest monotonic time something must be served, waiting on descriptors meanwhile.
double watch(CompatRunLoop *loop, Pass &pass, double now) {
    if (pass.watchedStale || !askServedPorts(loop, pass, now))
        askSources(loop, pass, now);
    double deadline = pass.sourcesDeadline;
    for (CompatRunLoopTimer *timer : loop->timers)
        deadline = std::min(deadline, compatTimerDue(timer) + compatTimerLeeway(timer));
    return deadline;
}

// What the poller reports for the alarm, never the index of a polled descriptor.
constexpr uint32_t alarmMark = UINT32_MAX;

// An epoll instance for what the pass polls; false when epoll refuses it. A descriptor whose
// number the new instance took was closed, and only ppoll reports that (POLLNVAL).
bool makePoller(CompatRunLoop *loop, const Pass &pass) {
    if (loop->poller >= 0)
        return true;
    if (loop->pollerRefused)
        return false;
    int poller = epoll_create1(EPOLL_CLOEXEC);
    bool usable = poller >= 0;
    if (usable && alarmOf(loop) >= 0) {
        epoll_event registration{};
        registration.events = EPOLLIN | EPOLLET; // once each time it goes off, never read
        registration.data.u32 = alarmMark;
        if (epoll_ctl(poller, EPOLL_CTL_ADD, loop->alarm, &registration) != 0) {
            close(loop->alarm);
            loop->alarm = -1;
        }
    }
    for (size_t i = 0; usable && i < pass.polled.size(); ++i) {
        const pollfd &entry = pass.polled[i];
        epoll_event registration{};
        registration.events = static_cast<uint32_t>(entry.events); // POLLIN is EPOLLIN, ...
        registration.data.u32 = static_cast<uint32_t>(i);
        usable =
            entry.fd != poller && epoll_ctl(poller, EPOLL_CTL_ADD, entry.fd, &registration) == 0;
    }
    if (!usable) {
        if (poller >= 0)
            close(poller);
        loop->pollerRefused = true;
        return false;
    }
    loop->poller = poller;
    return true;
}

// Milliseconds to wait for the deadline, rounded up, or -1 for ever.
int millisecondsUntil(double deadline, double now) {
    if (deadline == std::numeric_limits<double>::infinity())
        return -1;
    double wait = std::max(0.0, deadline - now) * 1000;
    return static_cast<int>(std::min<long long>(compatRoundUp(wait), INT_MAX));
}

// Sets the alarm for the deadline (infinity: unsets it); false when it cannot be set, and the
// loop does without it from then on.
bool setAlarm(CompatRunLoop *loop, double deadline) {
    itimerspec setting{};
    if (deadline != never)
        setting.it_value = timespecOf(std::min(deadline, 1e12));
    if (timerfd_settime(loop->alarm, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
        close(loop->alarm); // which takes it out of the poller
        loop->alarm = -1;
        loop->alarmAt = never;
        return false;
    }
    loop->alarmAt = deadline;
    return true;
}

// The epoll_wait time-out for the deadline: 0 once it has passed, -1 while the alarm is set for
// it. An idle wake-up sleeps with a time-out, one call as before; after input the alarm is set,
// and the events that follow wake sleeps that arm and cancel no kernel timer of their own.
int timeoutFor(CompatRunLoop *loop, double deadline, double *now) {
    if (deadline <= *now)
        return 0;
    if (deadline == loop->alarmAt)
        return -1;
    bool alarmWanted = loop->alarmAt != never || loop->wokenByInput; // or it would go off early
    if (loop->alarm >= 0 && alarmWanted && setAlarm(loop, deadline))
        return -1;
    *now = compatMonotonicNow();
    return millisecondsUntil(deadline, *now);
}

// Sleeps on the poller until something is ready or the deadline, and notes what is ready as
// ppoll would, and in `now` the deadline once it has passed; false when a signal cut the sleep
// short. A failed wait gives the set to ppoll.
bool sleepOnPoller(CompatRunLoop *loop, Pass &pass, double deadline, double *now) {
    epoll_event ready[8];
    int count = directEpollWait(loop->poller, ready, 8, timeoutFor(loop, deadline, now));
    if (count < 0 && errno == EINTR)
        return false;
    if (count == 0)
        *now = std::max(*now, deadline);
    for (pollfd &entry : pass.polled)
        entry.revents = 0;
    if (count < 0) {
        dropPoller(loop);
        loop->pollerRefused = true;
        return true;
    }
    loop->wokenByInput = false;
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.u32 == alarmMark) {
            // It stays readable once it has gone off, until it is set again: a poller made
            // since reports it again, which says nothing new.
            if (loop->alarmAt != never)
                *now = std::max(*now, loop->alarmAt);
            loop->alarmAt = never;
            continue;
        }
        loop->wokenByInput = true;
        if (ready[i].data.u32 < pass.polled.size())
            pass.polled[ready[i].data.u32].revents = static_cast<short>(ready[i].events);
    }
    return true;
}

// Sleeps in ppoll until something is ready or the deadline, noting in `now` a deadline that has
// passed; false when a signal cut the sleep short.
bool sleepInPoll(Pass &pass, double deadline, double *now) {
    *now = compatMonotonicNow();
    timespec storage{};
    int count = ppoll(pass.polled.data(), pass.polled.size(), timeoutUntil(deadline, *now, storage),
                      nullptr);
    if (count == 0)
        *now = std::max(*now, deadline);
    if (count >= 0)
        return true;
    if (errno == EINTR)
        return false;
    double until = std::min(deadline, *now + failedPollPause);
    ppoll(nullptr, 0, timeoutUntil(until, *now, storage), nullptr);
    *now = std::max(*now, until);
    for (pollfd &entry : pass.polled)
        entry.revents = 0;
    return true;
}

// A source that is served, or whose descriptor the pass found ready, is asked again.
void collectReady(CompatRunLoop *loop, Pass &pass, double now) {
    pass.ready.clear();
    for (size_t i = 0; i < loop->sources.size(); ++i) {
        Watched &entry = pass.watched[i];
        short revents = entry.pollIndex >= 0 ? pass.polled[entry.pollIndex].revents : 0;
        if (revents == 0 && entry.dueAt > now)
            continue;
        CompatRunLoopSource *source = loop->sources[i];
        if (source->descriptor != nullptr) {
            pass.watchedStale = true; // its callback, once called, is disabled
            CFOptionFlags types = 0;
            if ((revents & readableEvents) != 0)
                types |= kCFFileDescriptorReadCallBack;
            if ((revents & writableEvents) != 0)
                types |= kCFFileDescriptorWriteCallBack;
            types &= source->descriptor->enabled;
            if (types != 0)
                pass.ready.push_back(Ready{&source->object, source, nullptr, types});
        } else {
            entry.stale = true;
            pass.ready.push_back(Ready{&source->object, source, nullptr, 0});
        }
    }
    // Timers after sources: a timer that came due while input was waiting does not hold it up.
    for (CompatRunLoopTimer *timer : loop->timers) {
        if (now >= compatTimerDue(timer))
            pass.ready.push_back(Ready{&timer->object, nullptr, timer, 0});
    }
    for (Ready &entry : pass.ready)
        compatRetain(entry.object);
}

// The next slot is the first after the callback has returned, however long it took.
void fire(CompatRunLoopTimer *timer) {
    if (!timer->valid || !timer->inLoop)
        return;
    if (timer->callout != nullptr)
        timer->callout(timer, timer->context.info);
    if (!timer->valid)
        return;
    if (timer->interval > 0)
        compatTimerScheduleAfter(timer, compatMonotonicNow());
    else
        CFRunLoopTimerInvalidate(timer);
}

void serve(const Ready &entry) {
    if (entry.timer != nullptr) {
        fire(entry.timer);
        return;
    }
    CompatRunLoopSource *source = entry.source;
    if (!source->valid || source->loop == nullptr)
        return;
    if (source->port != nullptr) {
        if (source->port->valid)
            source->port->ops->serve(source->port);
        return;
    }
    CompatFileDescriptor *f = source->descriptor;
    CFOptionFlags types = entry.types & f->enabled; // an earlier callback may have disabled it
    if (types == 0)
        return;
    f->enabled &= ~types;
    if (f->callout != nullptr)
        f->callout(f, types, f->context.info);
}

// The time a pass goes by is the last it knew: read before a sleep with a time-out, or a deadline
// that has passed. What comes due while the loop is woken early is served when the alarm or the
// time-out says so; so a wake-up for an event reads no clock.
void runPass(CompatRunLoop *loop, Pass &pass) {
    double now = loop->knownTime;
    double deadline = watch(loop, pass, now);
    bool slept = makePoller(loop, pass) ? sleepOnPoller(loop, pass, deadline, &now)
                                        : sleepInPoll(pass, deadline, &now);
    loop->knownTime = now;
    if (!slept)
        return;
    collectReady(loop, pass, now);
    for (const Ready &entry : pass.ready) {
        serve(entry);
        if (loop->stopRequested)
            break;
    }
    for (const Ready &entry : pass.ready)
        compatReleaseObject(entry.object);
}

} // namespace

CompatRunLoop::~CompatRunLoop() {
    // At exit the loop lets go of whatever it still holds.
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
    dropPoller(this);
    if (alarm >= 0)
        close(alarm);
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    return &theLoop;
}

void CFRunLoopRun(void) {
    CompatRunLoop *loop = &theLoop;
    if (loop->running)
        return; // runs do not nest
    loop->running = true;
    // Sources may have changed since the last run, and descriptors been closed.
    loop->pass.watchedStale = true;
    loop->descriptorClosed = true;
    while (!loop->stopRequested && (!loop->sources.empty() || !loop->timers.empty()))
        runPass(loop, loop->pass);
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
    rl->pass.watchedStale = true;
    rl->descriptorClosed = true; // it may watch a number that a closed one had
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
    if (source->loop == nullptr)
        return;
    eraseFrom(source->loop->sources, source);
    source->loop->pass.watchedStale = true;
    source->loop->descriptorClosed = true; // its descriptor may be closed with it
    source->loop = nullptr;
    compatReleaseObject(&source->object);
}

// Every descriptor here can be polled: a watch needs nothing more than its enabled callbacks.
bool compatWatchDescriptor(CompatFileDescriptor *) {
    return true;
}

void compatEnableDescriptor(CompatFileDescriptor *f, CFOptionFlags callBackTypes) {
    f->enabled |= callBackTypes & (kCFFileDescriptorReadCallBack | kCFFileDescriptorWriteCallBack);
    theLoop.pass.watchedStale = true;
}

void compatUnwatchDescriptor(CompatFileDescriptor *) {
    compatDescriptorClosed();
}

void compatAskPortsAgain() {
    theLoop.pass.watchedStale = true;
}

void compatDescriptorClosed() {
    theLoop.pass.watchedStale = true;
    theLoop.descriptorClosed = true;
}

void compatLoopRemoveTimer(CompatRunLoopTimer *timer) {
    if (!timer->inLoop)
        return;
    timer->inLoop = false;
    eraseFrom(theLoop.timers, timer);
    compatReleaseObject(&timer->object);
}
