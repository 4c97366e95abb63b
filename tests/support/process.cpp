/*
 * Runs child processes with chosen standard streams and talks to them through pipes, timing
 * everything on the steady clock. spawnChild builds the merged environment and the argument arrays
 * before forking, then hands an execve to launch; forkChild hands launch a function instead.
 * readLine and quietFor share Child::pending, so bytes one reads are not lost to the other.
 * waitChild reaps the child, killing it once its deadline passes, and runToEnd chains spawn,
 * input, output, wait and standard error under one deadline.
 */
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace {

// Each change removes every entry with its name, then adds itself back only when it holds '='. For
// example, "DISPLAY=:5" replaces "DISPLAY=:0", and a bare "DISPLAY" removes it. A later change for
// the same name wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::string> &changes) {
    std::vector<std::string> merged;
    for (char **entry = environ; *entry != nullptr; entry++)
        merged.emplace_back(*entry);
    for (const std::string &change : changes) {
        std::string name = change.substr(0, change.find('='));
        std::erase_if(merged, [&](const std::string &e) {
            return e.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (change.find('=') != std::string::npos)
            merged.push_back(change);
    }
    return merged;
}

// Waits up to timeoutMs for fd to be readable (or at its end).
bool readable(int fd, double timeoutMs) {
    // A negative timeout would make poll wait forever; zero only checks, so a deadline already
    // passed returns at once.
    if (timeoutMs < 0)
        timeoutMs = 0;
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, static_cast<int>(timeoutMs));
        // The retry after a signal waits the full timeout again.
        if (r < 0 && errno == EINTR)
            continue;
        // Zero (time out) and any error other than EINTR both give false.
        return r > 0;
    }
}

} // namespace

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double nowSeconds() {
    return nowMs() / 1e3;
}

double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

std::string findProgram(const std::string &name) {
    const char *path = getenv("PATH");
    // PATH's directories come first, then /usr/bin and /bin.
    std::string directories = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin";
    for (size_t start = 0; start <= directories.size();) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos)
            end = directories.size();
        std::string candidate = directories.substr(start, end - start) + "/" + name;
        // end > start skips empty entries such as the one between "::".
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

namespace {

// Forks a child whose standard streams are as asked and runs `inChild` in it, which must not
// return; the host keeps the other ends of the pipes.
Child launch(const Streams &streams, const std::function<void()> &inChild) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Pipes are made only for streams set to Streams::pipe; the error pipe always. O_CLOEXEC drops
    // these ends at execve; dup2's copies on 0, 1 and 2 do not carry the flag.
    bool ok = (streams.input != Streams::pipe || pipe2(in, O_CLOEXEC) == 0) &&
              (streams.output != Streams::pipe || pipe2(out, O_CLOEXEC) == 0) &&
              pipe2(err, O_CLOEXEC) == 0;
    if (!ok)
        return {};
    int input = streams.input == Streams::pipe ? in[0] : streams.input;
    int output = streams.output == Streams::pipe ? out[1] : streams.output;
    // Without this, output still buffered in this process would be printed again by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (input < 0)
            close(STDIN_FILENO);
        else
            dup2(input, STDIN_FILENO);
        if (streams.closeOutputs) {
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
        } else {
            dup2(output, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
        }
        // A copy of this process must not hold the host's ends, or its standard input never ends.
        for (int end : {in[1], out[0], err[0]})
            if (end >= 0)
                close(end);
        // Ignored signals stay ignored across execve.
        for (int number : streams.ignored)
            signal(number, SIG_IGN);
        inChild();
        // Reached only when execve fails or the function returns.
        _exit(127);
    }
    // The host drops the child's ends, so reading output sees end of file once the child and its
    // descendants close theirs.
    for (int end : {in[0], out[1], err[1]})
        if (end >= 0)
            close(end);
    Child child;
    child.pid = pid;
    child.input = in[1];
    child.output = out[0];
    child.errors = err[0];
    return child;
}

} // namespace

Child spawnChild(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &program, const Streams &streams) {
    std::vector<std::string> environment = mergedEnvironment(env);
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : environment)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // execve does not search PATH, so argv[0] must be a path when program is empty.
    const char *path = program.empty() ? args[0] : program.c_str();
    return launch(streams, [&] { execve(path, args.data(), envp.data()); });
}

Child forkChild(const std::function<int()> &body) {
    return launch({}, [&] {
        int status = body();
        // _exit skips stdio's flush, so output written by body would otherwise be lost.
        fflush(nullptr);
        _exit(status);
    });
}

std::string readLine(Child &child, int timeoutMs) {
    // The deadline covers all reads, however many it takes to complete a line.
    double deadline = nowMs() + timeoutMs;
    for (;;) {
        size_t newline = child.pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = child.pending.substr(0, newline);
            child.pending.erase(0, newline + 1);
            return line;
        }
        double left = deadline - nowMs();
        // On a timeout, a partial line stays in pending for the next call.
        if (left <= 0 || !readable(child.output, left))
            return "<timeout>";
        char buffer[256];
        ssize_t n = read(child.output, buffer, sizeof buffer);
        if (n <= 0)
            return child.pending.empty() ? "<eof>" : std::exchange(child.pending, "");
        child.pending.append(buffer, static_cast<size_t>(n));
    }
}

bool quietFor(Child &child, int timeoutMs) {
    if (!child.pending.empty())
        return false;
    if (!readable(child.output, timeoutMs))
        return true;
    char buffer[256];
    ssize_t n = read(child.output, buffer, sizeof buffer);
    if (n > 0)
        child.pending.append(buffer, static_cast<size_t>(n));
    // End of file also counts as quiet; bytes that did arrive are kept for readLine.
    return n <= 0;
}

void closeInput(Child &child) {
    if (child.input >= 0)
        close(child.input);
    child.input = -1;
}

int waitChild(Child &child, int timeoutMs) {
    double deadline = nowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        // Polled every millisecond with WNOHANG.
        pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            child.pid = -1;
            closeInput(child);
            // For example, a child killed by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (nowMs() >= deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            child.pid = -1;
            closeInput(child);
            return -1;
        }
        usleep(1000);
    }
}

std::string drainErrors(Child &child) {
    std::string text;
    char buffer[256];
    // Each wait allows 2 s for more, so a writer that keeps standard error open but silent ends
    // the reading after 2 s.
    while (readable(child.errors, 2000)) {
        ssize_t n = read(child.errors, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

Outcome runToEnd(const std::vector<std::string> &argv, const std::string &input,
                 const std::vector<std::string> &env, int timeoutMs, const std::string &program) {
    Child child = spawnChild(argv, env, program);
    // Writing to a child that has already exited then fails with EPIPE instead of ending this
    // process.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty())
        (void)!write(child.input, input.data(), input.size());
    closeInput(child);
    Outcome outcome{};
    std::string line;
    char buffer[256];
    double deadline = nowMs() + timeoutMs;
    while (readable(child.output, deadline - nowMs())) {
        ssize_t n = read(child.output, buffer, sizeof buffer);
        if (n <= 0)
            break;
        outcome.output.append(buffer, static_cast<size_t>(n));
    }
    // The time left after reading output, at least zero; at zero waitChild checks once and then
    // kills the child.
    outcome.status = waitChild(child, static_cast<int>(std::max(0.0, deadline - nowMs())));
    outcome.errors = drainErrors(child);
    close(child.output);
    close(child.errors);
    return outcome;
}
