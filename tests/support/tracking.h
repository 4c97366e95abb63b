// The tracker's process-wide state as tests set it up.
#pragma once

// Puts the tracker back as the process starts it: nothing selected, held, awaited or assigned,
// nothing counted and no output lost.
void resetTracker();

// A fresh tracker listening for the name, or capturing when it is nullptr.
void startTracking(const char *listenFor);

// The self-test's counting switch, for test code that cannot see the global `testing` flag
// (GoogleTest owns that name).
void setCounting(bool on);
