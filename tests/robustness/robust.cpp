/*
 * Starts the listener program with piped or caller-given streams, and reads a running process's
 * memory and processor time from /proc. startListener passes default Streams (three new pipes) to
 * startListenerWith, which builds the command from the optional prefix command, then
 * HOLD_LISTENER, then the arguments. Both /proc readers return -1 when the file cannot be read or
 * the field is not found.
 */
#include "robust.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <utility>

Child startListener(const std::vector<std::string> &arguments,
                    const std::vector<std::string> &prefix, const std::vector<std::string> &env) {
    return startListenerWith({}, arguments, prefix, env);
}

Streams streams(int input, int output, std::vector<int> ignored) {
    Streams chosen;
    chosen.input = input;
    chosen.output = output;
    chosen.ignored = std::move(ignored);
    return chosen;
}

Child startListenerWith(const Streams &streams, const std::vector<std::string> &arguments,
                        const std::vector<std::string> &prefix,
                        const std::vector<std::string> &env) {
    std::vector<std::string> argv = prefix;
    argv.push_back(HOLD_LISTENER);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Only the X server is to be listened to, whatever the test's own session offers.
    std::vector<std::string> changes = {"WAYLAND_DISPLAY"};
    // The caller's entries come after the removal, so an entry such as "WAYLAND_DISPLAY=x" puts
    // the variable back.
    changes.insert(changes.end(), env.begin(), env.end());
    return spawnChild(argv, changes, "", streams);
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string field;
    // Reads whitespace-separated words; the word after "VmRSS:" is the size, which the file gives
    // in kB.
    while (status >> field) {
        if (field == "VmRSS:") {
            long value = -1;
            status >> value;
            return value;
        }
    }
    return -1;
}

long cpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are counted from its closing ')'.
    size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    // Skipping ") " makes the first word the state, field 3 in /proc's numbering, so utime and
    // stime are fields 14 and 15, in clock ticks.
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    // For example, utime 150 and stime 50 at 100 ticks a second give 2000 ms; integer division
    // drops any fraction.
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}
