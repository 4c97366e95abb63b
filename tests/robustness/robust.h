// What the robustness tests share: the built program as a host starts it, and what /proc tells
// about a running child.
#pragma once

#include "process.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The listener with these arguments, its standard streams piped, on the private X server; run
// by the command of prefix when one is given, with env's changes to the environment.
Child startListener(const std::vector<std::string> &arguments,
                    const std::vector<std::string> &prefix = {},
                    const std::vector<std::string> &env = {});

// How a host hands the listener its standard streams and signals.
struct HostStreams {
    int input = -1;               // standard input; -1 leaves it closed
    int output = -1;              // standard output; -1 makes a pipe, read through Child::output
    bool closeOutputs = false;    // standard output and error closed
    std::vector<int> ignored;     // signals that the listener starts with ignored
    std::string sanitizerOptions; // in place of ASAN_OPTIONS, when not empty
};

// Streams with this standard input and output (-1: see HostStreams) and these signals ignored.
HostStreams streams(int input, int output = -1, std::vector<int> ignored = {});

// The listener on the private X server with the host's streams, run by the command of prefix
// when one is given. Safe while other threads of the test run: the child only duplicates
// descriptors, sets signals and executes.
Child startListenerWith(const HostStreams &streams, const std::vector<std::string> &arguments,
                        const std::vector<std::string> &prefix = {});

// The resident set size in KiB, or -1 when the process is gone.
long residentKiB(pid_t pid);

// User and system CPU time in milliseconds, or -1 when the process is gone.
long cpuMs(pid_t pid);
