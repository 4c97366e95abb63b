// What the run loop's tests share: real pipes, watches and timers made as the listener makes them,
// a tap's port with a scripted backend, and a check that nothing outlives its last release.
#pragma once

#include "compat/CoreFoundation.h"
#include "compat/internal.h"
#include "compat/testing/testing.h"

#include "allocations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// Timers are converted between clocks once, which may shift them by microseconds; a loaded
// machine wakes late, never early. Lateness bounds only catch a wake at the wrong time
// altogether; schedule and drift are checked with finer measures.
constexpr double early = 0.002;
constexpr double late = 0.1;

inline double now() {
    return compatMonotonicNow();
}

inline double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

inline void stopCurrentLoop() {
    CFRunLoopStop(CFRunLoopGetCurrent());
}

struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;

    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    // From a fixed buffer: callbacks send too, and must not allocate.
    void send(size_t count) const {
        static const char bytes[256] = {};
        while (count > 0) {
            size_t chunk = std::min(count, sizeof bytes);
            ssize_t written = write(writeEnd, bytes, chunk);
            EXPECT_EQ(written, static_cast<ssize_t>(chunk));
            if (written <= 0)
                return;
            count -= static_cast<size_t>(written);
        }
    }
    void closeRead() {
        if (readEnd >= 0)
            close(readEnd);
        readEnd = -1;
    }
    void closeWrite() {
        if (writeEnd >= 0)
            close(writeEnd);
        writeEnd = -1;
    }
};

inline bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A one-shot timer that stops the loop: the end of a test that waits for something not to
// happen, or the guard of one that waits for something that should.
struct StopAfter {
    bool fired = false;
    CFRunLoopTimerRef timer;

    explicit StopAfter(double seconds) {
        CFRunLoopTimerContext context{0, &fired, nullptr, nullptr, nullptr};
        timer = CFRunLoopTimerCreate(
            kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + seconds, 0, 0, 0,
            [](CFRunLoopTimerRef, void *info) {
                *static_cast<bool *>(info) = true;
                stopCurrentLoop();
            },
            &context);
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    }
    ~StopAfter() {
        CFRunLoopTimerInvalidate(timer);
        CFRelease(timer);
    }
    StopAfter(const StopAfter &) = delete;
    StopAfter &operator=(const StopAfter &) = delete;
};

constexpr double guardSeconds = 10;

struct Watched {
    CFFileDescriptorRef watch;
    CFRunLoopSourceRef source;
};

// A watch on fd in the current loop, made as the listener makes its standard-input watch.
inline Watched watchDescriptor(int fd, CFFileDescriptorCallBack callback, void *info,
                               bool closeOnInvalidate = false) {
    CFFileDescriptorContext context{0, info, nullptr, nullptr, nullptr};
    CFFileDescriptorRef watch =
        CFFileDescriptorCreate(kCFAllocatorDefault, fd, closeOnInvalidate, callback, &context);
    EXPECT_NE(watch, nullptr);
    CFRunLoopSourceRef source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, watch, 0);
    EXPECT_NE(source, nullptr);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    return Watched{watch, source};
}

inline void unwatch(Watched watched) {
    CFFileDescriptorInvalidate(watched.watch);
    CFRelease(watched.source);
    CFRelease(watched.watch);
}

inline CFRunLoopTimerRef addTimer(double delay, double interval, CFRunLoopTimerCallBack callback,
                                  void *info) {
    CFRunLoopTimerContext context{0, info, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef timer =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + delay, interval, 0,
                             0, callback, &context);
    EXPECT_NE(timer, nullptr);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    return timer;
}

inline void removeTimer(CFRunLoopTimerRef timer) {
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
}

// What a descriptor callback saw.
struct WatchLog {
    int fd = -1;
    int calls = 0;
    CFOptionFlags types = 0;
    ssize_t lastRead = 0;
    int lastError = 0;
    size_t bytesRead = 0;
    double at = 0;
};

inline WatchLog *logOf(void *info) {
    return static_cast<WatchLog *>(info);
}

inline void recordCall(CFFileDescriptorRef, CFOptionFlags types, void *info) {
    WatchLog *log = logOf(info);
    log->calls++;
    log->types = types;
    log->at = now();
}

inline void recordCallAndStop(CFFileDescriptorRef f, CFOptionFlags types, void *info) {
    recordCall(f, types, info);
    stopCurrentLoop();
}

// The listener's standard-input watch: at most 16 bytes a call, stop at end of file or error.
inline void readLikeTheListener(CFFileDescriptorRef f, CFOptionFlags types, void *info) {
    WatchLog *log = logOf(info);
    recordCall(f, types, info);
    char discarded[16];
    log->lastRead = read(log->fd, discarded, sizeof discarded);
    log->lastError = log->lastRead < 0 ? errno : 0;
    if (log->lastRead <= 0) {
        stopCurrentLoop();
        return;
    }
    log->bytesRead += static_cast<size_t>(log->lastRead);
    CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
}

// A tap's port with a scripted backend.
struct FakeTap {
    int fd = -1;
    bool pending = false;
    double wakeAt = 0;
    bool stopWhenServed = true;
    bool invalidateWhenServed = false;
    int serves = 0;
    int closes = 0;
    double servedAt = 0;
};

inline FakeTap *tapOf(CFMachPortRef port) {
    return static_cast<FakeTap *>(port->backend);
}

inline const CompatPortOps fakeTapOps = {
    [](CFMachPortRef port) { return tapOf(port)->fd; },
    [](CFMachPortRef port) { return tapOf(port)->pending; },
    [](CFMachPortRef port) { return tapOf(port)->wakeAt; },
    [](CFMachPortRef port) {
        FakeTap *tap = tapOf(port);
        tap->serves++;
        tap->servedAt = now();
        char drained[64];
        if (tap->fd >= 0)
            while (read(tap->fd, drained, sizeof drained) > 0) {
            }
        tap->pending = false;
        if (tap->wakeAt > 0 && tap->wakeAt <= tap->servedAt)
            tap->wakeAt = 0;
        if (tap->invalidateWhenServed)
            CFMachPortInvalidate(port);
        if (tap->stopWhenServed)
            stopCurrentLoop();
    },
    [](CFMachPortRef port) { tapOf(port)->closes++; },
};

struct Tapped {
    CFMachPortRef port;
    CFRunLoopSourceRef source;
};

inline Tapped addTap(FakeTap *tap) {
    CFMachPortRef port = compatCreateMachPort(&fakeTapOps, tap);
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
    EXPECT_NE(source, nullptr);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    return Tapped{port, source};
}

// The listener's order of tear-down.
inline void removeTap(Tapped tapped) {
    CFMachPortInvalidate(tapped.port);
    CFRelease(tapped.source);
    CFRelease(tapped.port);
}

class RunLoopTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(compatLiveObjects(), 0); }
    void TearDown() override {
        compatFailCreation(nullptr);
        EXPECT_EQ(compatLiveObjects(), 0) << "an object outlived its last release";
    }
};

using DescriptorWatch = RunLoopTest;
using TapPort = RunLoopTest;
using Timer = RunLoopTest;
using Loop = RunLoopTest;

// What a context's retain and release callbacks saw, and the info a callback got.
struct ContextLog {
    int retains = 0;
    int releases = 0;
    void *seen = nullptr;
};

// A timer's calls: when each began and ended, and the loop stopped after the wanted number.
struct Firings {
    int wanted;
    double callbackTakes; // seconds of work in each call
    int count = 0;
    std::array<double, 64> at{};   // when each call began
    std::array<double, 64> done{}; // and ended
};

inline void recordFiring(CFRunLoopTimerRef, void *info) {
    auto *firings = static_cast<Firings *>(info);
    firings->at[firings->count] = now();
    if (firings->callbackTakes > 0)
        usleep(static_cast<useconds_t>(firings->callbackTakes * 1e6));
    firings->done[firings->count++] = now();
    if (firings->count == firings->wanted)
        stopCurrentLoop();
}
