/*
 * Sets the tracker's process-wide flags and counters from core/tracker.h and core/selftesting.h
 * directly, so each test starts from a known state.
 */
#include "tracking.h"

#include "core/selftesting.h"
#include "core/tracker.h"

void resetTracker() {
    selection = nullptr;
    capture = held = waitForRelease = assigned = outputLost = outputFailed = false;
    testing = false;
    downs = ups = 0;
}

void startTracking(const char *listenFor) {
    resetTracker();
    selection = listenFor;
    capture = listenFor == nullptr;
}

void setCounting(bool on) {
    testing = on;
}
