// Timers: the first firing at the fire date, repeats on the original schedule without drift, slots
// missed during a stall merged into one firing, one-shot timers that leave the loop.
#include "looptesting.h"

#include <thread>

namespace {

struct FirstFiringCase {
    const char *name;
    double delay; // of the fire date after creation; negative for one already past
};

void PrintTo(const FirstFiringCase &row, std::ostream *out) {
    *out << row.name;
}

class TimerFirstFiring : public RunLoopTest, public testing::WithParamInterface<FirstFiringCase> {};

TEST_P(TimerFirstFiring, ComesAtTheFireDate) {
    const FirstFiringCase &row = GetParam();
    double firedAt = 0;
    double created = now();
    CFRunLoopTimerRef timer = addTimer(
        row.delay, 10,
        [](CFRunLoopTimerRef, void *info) {
            *static_cast<double *>(info) = now();
            stopCurrentLoop();
        },
        &firedAt);
    CFRunLoopRun();
    double expected = std::max(row.delay, 0.0);
    EXPECT_GE(firedAt - created, expected - early);
    EXPECT_LE(firedAt - created, expected + late);
    removeTimer(timer);
}

INSTANTIATE_TEST_SUITE_P(Dates, TimerFirstFiring,
                         testing::Values(FirstFiringCase{"ListenerPoll", 0.05},
                                         FirstFiringCase{"Later", 0.2},
                                         FirstFiringCase{"AlreadyPast", -5}),
                         [](const testing::TestParamInfo<FirstFiringCase> &info) {
                             return std::string(info.param.name);
                         });

// A repeating timer's next firing: the first slot of its original schedule after its last call
// ended. The slots a late wake or a long call passed merge into that one.
double dueAfter(double origin, double interval, double lastCallEnded) {
    return origin + (std::floor((lastCallEnded - origin) / interval) + 1) * interval;
}

// Slow callbacks make a timer that is rescheduled from the end of its callback drift by their
// length every time; one on its original schedule does not.
TEST_F(Timer, RepeatsOnItsOriginalScheduleWithoutDrift) {
    constexpr double interval = 0.05;
    Firings firings{24, 0.02};
    double origin = now() + interval;
    CFRunLoopTimerRef timer = addTimer(interval, interval, recordFiring, &firings);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    ASSERT_EQ(firings.count, firings.wanted);
    // No firing comes before it is due. On schedule it comes as soon as the loop wakes; a
    // drifting timer comes half an interval after that slot on average.
    std::vector<double> lateness;
    for (int i = 0; i < firings.count; ++i) {
        double due = i == 0 ? origin : dueAfter(origin, interval, firings.done[i - 1]);
        SCOPED_TRACE(i);
        EXPECT_GE(firings.at[i], due - early) << "fired before its slot";
        lateness.push_back(firings.at[i] - due);
    }
    std::nth_element(lateness.begin(), lateness.begin() + lateness.size() / 2, lateness.end());
    EXPECT_LT(lateness[lateness.size() / 2], interval / 4)
        << "the firings drifted off the original schedule";
    removeTimer(timer);
}

// A repeating timer may fire a little late, so that two whose slots are close share one wake-up:
// each fires in the pass of the other, never before its own slot and never much after it.
TEST_F(Timer, RepeatingTimersWhoseSlotsAreCloseShareAWakeUp) {
    constexpr double interval = 0.05;
    constexpr double apart = 0.002; // inside the leeway of a tenth of the interval, up to 5 ms
    Firings first{8, 0}, second{8, 0};
    double origin = now() + interval;
    CFRunLoopTimerRef firstTimer = addTimer(interval, interval, recordFiring, &first);
    CFRunLoopTimerRef secondTimer = addTimer(interval + apart, interval, recordFiring, &second);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    ASSERT_EQ(first.count, first.wanted);
    int shared = 0;
    for (int i = 0; i < second.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(first.at[i], origin + i * interval - early) << "fired before its slot";
        EXPECT_GE(second.at[i], origin + i * interval + apart - early) << "fired before its slot";
        if (std::abs(second.at[i] - first.at[i]) < apart / 4)
            ++shared;
    }
    // A loaded machine may wake late for one slot and so share it anyway, never the other way.
    EXPECT_GE(shared, second.count - 1) << "each timer woke the loop by itself";
    removeTimer(firstTimer);
    removeTimer(secondTimer);
}

// A stall elsewhere in the loop passes several slots; the timer then fires once, at once, and
// returns to its schedule.
TEST_F(Timer, SlotsMissedDuringAStallMergeIntoOneFiring) {
    constexpr double interval = 0.04;
    constexpr double stall = 0.22;
    struct Stall {
        Pipe pipe;
        Firings firings{8, 0};
        double began = 0;
        double ended = 0;
    } state;
    Watched watched = watchDescriptor(
        state.pipe.readEnd,
        [](CFFileDescriptorRef, CFOptionFlags, void *info) {
            auto *state = static_cast<Stall *>(info);
            state->began = now();
            usleep(static_cast<useconds_t>(stall * 1e6));
            state->ended = now();
        },
        &state);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    double origin = now() + interval;
    CFRunLoopTimerRef timer = addTimer(
        interval, interval,
        [](CFRunLoopTimerRef timer, void *info) {
            auto *state = static_cast<Stall *>(info);
            if (state->firings.count == 2)
                state->pipe.send(1);
            recordFiring(timer, &state->firings);
        },
        &state);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    ASSERT_EQ(state.firings.count, state.firings.wanted);
    const auto &at = state.firings.at;
    int after = 0;
    while (after < state.firings.count && at[after] < state.ended)
        ++after;
    ASSERT_EQ(after, 3) << "firings before the stall ended";
    EXPECT_LT(at[after] - state.ended, late) << "the merged firing comes when the stall ends";
    // A burst of catch-up calls would come before the slot each of them is due at.
    for (int i = 1; i < state.firings.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(at[i], dueAfter(origin, interval, state.firings.done[i - 1]) - early)
            << "a call for a slot the stall passed";
    }
    EXPECT_LT(at[after + 1] - dueAfter(origin, interval, state.firings.done[after]), late)
        << "back on the original schedule";
    removeTimer(timer);
    unwatch(watched);
}

// Input that keeps the loop busy, a byte every millisecond, wakes it between a timer's slots on
// every pass: the timer still fires at its slots, neither before nor much after, and a one-shot
// timer added by the input between two slots, due long before the next, fires at its own time.
// Nor does a later run take the way the last firing came for a deadline of its own.
TEST_F(Timer, KeepsItsSlotsWhileInputKeepsTheLoopBusy) {
    constexpr double interval = 0.2;
    constexpr double soon = 0.01;
    struct Busy {
        Pipe pipe;
        Firings firings{5, 0};
        std::atomic<bool> flowing{true};
        int reads = 0;
        int callsSinceSecond = 0;
        CFRunLoopTimerRef added = nullptr;
        double addedAt = 0, addedFired = 0;
    } state;
    Watched watched = watchDescriptor(
        state.pipe.readEnd,
        [](CFFileDescriptorRef watch, CFOptionFlags, void *info) {
            auto *state = static_cast<Busy *>(info);
            char bytes[64];
            while (read(state->pipe.readEnd, bytes, sizeof bytes) > 0)
                ++state->reads;
            CFFileDescriptorEnableCallBacks(watch, kCFFileDescriptorReadCallBack);
            // A few passes after the second firing, while the loop waits for the third.
            if (state->firings.count == 2 && ++state->callsSinceSecond == 5) {
                state->addedAt = now();
                state->added = addTimer(
                    soon, 0,
                    [](CFRunLoopTimerRef, void *info) {
                        static_cast<Busy *>(info)->addedFired = now();
                    },
                    state);
            }
        },
        &state);
    CFFileDescriptorEnableCallBacks(watched.watch, kCFFileDescriptorReadCallBack);
    std::thread writer([&state] {
        while (state.flowing) {
            if (write(state.pipe.writeEnd, "x", 1) != 1)
                return;
            usleep(1000);
        }
    });
    double origin = now() + interval;
    CFRunLoopTimerRef timer = addTimer(
        interval, interval,
        [](CFRunLoopTimerRef timer, void *info) {
            recordFiring(timer, &static_cast<Busy *>(info)->firings);
        },
        &state);
    {
        StopAfter guard(guardSeconds);
        CFRunLoopRun();
        EXPECT_FALSE(guard.fired);
    }
    state.flowing = false;
    writer.join();
    ASSERT_EQ(state.firings.count, state.firings.wanted);
    EXPECT_GT(state.reads, state.firings.count) << "the input did not keep the loop busy";
    std::vector<double> lateness;
    for (int i = 0; i < state.firings.count; ++i) {
        double due = i == 0 ? origin : dueAfter(origin, interval, state.firings.done[i - 1]);
        SCOPED_TRACE(i);
        EXPECT_GE(state.firings.at[i], due - early) << "fired before its slot";
        lateness.push_back(state.firings.at[i] - due);
    }
    std::nth_element(lateness.begin(), lateness.begin() + lateness.size() / 2, lateness.end());
    EXPECT_LT(lateness[lateness.size() / 2], interval / 4) << "the slots were kept late";
    ASSERT_GT(state.addedFired, 0) << "the added timer never fired";
    EXPECT_GE(state.addedFired - state.addedAt, soon - early);
    EXPECT_LT(state.addedFired - state.addedAt, interval - soon)
        << "the added timer waited for the next slot";
    removeTimer(state.added);
    removeTimer(timer);

    // What woke the last firing says nothing to the next run, whose watches differ.
    Pipe other;
    Watched second = watchDescriptor(
        other.readEnd, [](CFFileDescriptorRef, CFOptionFlags, void *) {}, nullptr);
    CFFileDescriptorEnableCallBacks(second.watch, kCFFileDescriptorReadCallBack);
    double started = now();
    {
        StopAfter stop(soon);
        CFRunLoopRun();
        EXPECT_TRUE(stop.fired);
    }
    EXPECT_GE(now() - started, soon - early) << "a timer fired before its date";
    unwatch(second);
    unwatch(watched);
}

TEST_F(Timer, OneShotFiresOnceAndLeavesTheLoop) {
    Firings firings{100, 0};
    CFRunLoopTimerRef timer = addTimer(0.01, 0, recordFiring, &firings);
    // Added a second time, in the other mode: still one timer.
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
    double started = now();
    CFRunLoopRun(); // returns once the timer was all the loop had
    EXPECT_LT(now() - started, guardSeconds);
    EXPECT_EQ(firings.count, 1);
    EXPECT_EQ(compatLiveObjects(), 1) << "the program still holds the timer";
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    CFRunLoopRun();
    EXPECT_EQ(firings.count, 1);
    CFRelease(timer);
}

TEST_F(Timer, InvalidatedTimerNeverFiresAgain) {
    struct Counted {
        int calls = 0;
    } counted;
    CFRunLoopTimerRef timer = addTimer(
        0.005, 0.005,
        [](CFRunLoopTimerRef timer, void *info) {
            if (++static_cast<Counted *>(info)->calls == 3)
                CFRunLoopTimerInvalidate(timer);
        },
        &counted);
    double started = now();
    CFRunLoopRun();
    EXPECT_LT(now() - started, guardSeconds);
    EXPECT_EQ(counted.calls, 3);
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
}

TEST_F(Timer, ContextInfoIsRetainedOnceAndReleasedWithTheTimer) {
    ContextLog log;
    CFRunLoopTimerContext context{
        0, &log,
        [](const void *info) -> const void * {
            static_cast<ContextLog *>(const_cast<void *>(info))->retains++;
            return info;
        },
        [](const void *info) { static_cast<ContextLog *>(const_cast<void *>(info))->releases++; },
        nullptr};
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
        kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0, 0, 0,
        [](CFRunLoopTimerRef, void *info) { static_cast<ContextLog *>(info)->seen = info; },
        &context);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(log.retains, 1);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    CFRunLoopRun();
    EXPECT_EQ(log.seen, &log);
    EXPECT_EQ(log.releases, 0);
    CFRelease(timer);
    EXPECT_EQ(log.retains, 1);
    EXPECT_EQ(log.releases, 1);
}

} // namespace
