#include "robust.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <utility>

extern char **environ;

Child startListener(const std::vector<std::string> &arguments,
                    const std::vector<std::string> &prefix, const std::vector<std::string> &env) {
    std::vector<std::string> argv = prefix;
    argv.push_back(HOLD_LISTENER);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Only the X server is to be listened to, whatever the test's own session offers.
    std::vector<std::string> changes = {"WAYLAND_DISPLAY"};
    changes.insert(changes.end(), env.begin(), env.end());
    return spawnChild(argv, changes);
}

HostStreams streams(int input, int output, std::vector<int> ignored) {
    HostStreams chosen;
    chosen.input = input;
    chosen.output = output;
    chosen.ignored = std::move(ignored);
    return chosen;
}

Child startListenerWith(const HostStreams &streams, const std::vector<std::string> &arguments,
                        const std::vector<std::string> &prefix) {
    int out[2] = {-1, -1}, err[2];
    if ((streams.output < 0 && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0)
        return {};
    int output = streams.output >= 0 ? streams.output : out[1];
    std::vector<std::string> argv = prefix;
    argv.push_back(HOLD_LISTENER);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // Made before the fork: a writer thread may be running, so the child only duplicates
    // descriptors, sets signals and executes.
    std::vector<std::string> environment;
    const bool replaced = !streams.sanitizerOptions.empty();
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string entryText = *entry;
        bool dropped = entryText.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                       (replaced && entryText.rfind("ASAN_OPTIONS=", 0) == 0);
        if (!dropped)
            environment.push_back(entryText);
    }
    if (replaced)
        environment.push_back("ASAN_OPTIONS=" + streams.sanitizerOptions);
    std::vector<char *> envp;
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (streams.input < 0)
            close(STDIN_FILENO);
        else
            dup2(streams.input, STDIN_FILENO);
        if (streams.closeOutputs) {
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
        } else {
            dup2(output, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
        }
        for (int number : streams.ignored)
            signal(number, SIG_IGN);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (out[1] >= 0)
        close(out[1]);
    close(err[1]);
    Child child;
    child.pid = pid;
    child.output = out[0];
    child.errors = err[0];
    return child;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string field;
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
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}
