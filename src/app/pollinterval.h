// How often the listener's release poll runs: the bound on how late an "up" comes for a release
// that the tap never saw, and so how often the idle listener wakes. The benchmark and the tests
// take it from here.
#pragma once

constexpr double pollInterval = 0.05; // seconds
