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

// The same with the host's streams and signals.
Child startListenerWith(const Streams &streams, const std::vector<std::string> &arguments,
                        const std::vector<std::string> &prefix = {},
                        const std::vector<std::string> &env = {});

// Streams with this standard input and output (see Streams) and these signals ignored.
Streams streams(int input, int output = Streams::pipe, std::vector<int> ignored = {});

// The resident set size in KiB, or -1 when the process is gone.
long residentKiB(pid_t pid);

// User and system CPU time in milliseconds, or -1 when the process is gone.
long cpuMs(pid_t pid);
