// Latency, processor time, memory, start-up time and heap allocations of hold-listener against the
// floor (the least an XCB client of raw key events can do), on a private Xvfb with XTest input, in
// interleaved rounds; and the idle cost of both modes against a process that only sleeps, side by
// side. Prints the tables; exits non-zero when a line is missed or invented, never for a figure.
//   hold-bench --listener PATH --floor PATH --counter PATH [--pairs N] [--rounds N]
//              [--allocation-events N] [--idle SECONDS] [--instructions] [--spread] [--svg FILE]
// With --svg, the latency distributions of both sides are also drawn into FILE. With
// --instructions, both sides also run under callgrind for the instructions each spends per event.
#include "svg.h"

#include "app/pollinterval.h"
#include "process.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint8_t keycodeA = 38; // the key at the A position; Xvfb's keycodes are kernel codes + 8
constexpr double pairSpacing = 0.002;
constexpr int lineTimeoutMs = lineWaitMs;

std::string listenerPath, floorPath, counterPath, svgPath;
// Rounds of 1,000 pairs: a process's first tenth of a second runs slower than the rest, the
// program's more than the floor's, and short rounds would weigh that start as much as the hours a
// helper runs after it.
int pairs = 10000;
int rounds = 10;
int allocationEvents = 10000;
double idleSeconds = 10;
bool instructions = false; // count them under callgrind too
pid_t xvfb = -1;
xcb_connection_t *connection = nullptr;
int faults = 0;

double now() {
    return nowSeconds();
}

void sleepUntil(double when) {
    double seconds = when - now();
    if (seconds <= 0)
        return;
    timespec time{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
    nanosleep(&time, nullptr);
}

// Which processor each side wakes on, and whether the one it wakes on was idle, moves latencies
// from run to run by more than the two sides differ. So unless `spread`, the server, the benchmark
// and every child share one processor, the last one allowed, and only the work done per event
// tells the sides apart.
bool spread = false;
int processor = -1;

void keepToOneProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (spread || sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            processor = cpu;
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(processor, &only);
    if (sched_setaffinity(0, sizeof only, &only) != 0)
        processor = -1;
}

[[noreturn]] void fail(const std::string &problem) {
    fprintf(stderr, "bench: %s\n", problem.c_str());
    if (xvfb > 0)
        kill(xvfb, SIGTERM);
    exit(2);
}

// Xvfb writes its display number to -displayfd once it accepts connections.
void startXvfb() {
    std::string program = findProgram("Xvfb");
    if (program.empty())
        fail("Xvfb is not installed");
    int ready[2];
    if (pipe(ready) != 0)
        fail("no pipe");
    xvfb = fork();
    if (xvfb == 0) {
        dup2(ready[1], 3);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(program.c_str(), "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen",
              "0", "640x480x24", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char number[32] = {};
    size_t length = 0;
    pollfd watched{ready[0], POLLIN, 0};
    while (length < sizeof number - 1 && poll(&watched, 1, 10000) > 0) {
        ssize_t count = read(ready[0], number + length, sizeof number - 1 - length);
        if (count <= 0)
            break;
        length += static_cast<size_t>(count);
        if (memchr(number, '\n', length) != nullptr)
            break;
    }
    close(ready[0]);
    if (length == 0)
        fail("Xvfb did not start");
    std::string display = ":" + std::to_string(atoi(number));
    setenv("DISPLAY", display.c_str(), 1);
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection))
        fail("no connection to Xvfb");
}

// One XTest key event; the clock starts as the request leaves for the server. Not after: on one
// processor the server, the listener and its line may all run inside the flush's write, before
// the benchmark reads the clock again, which would time a whole event as next to nothing.
double injectKey(bool press) {
    xcb_test_fake_input(connection, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycodeA,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    double sent = now();
    xcb_flush(connection);
    return sent;
}

struct Child {
    const char *label;
    pid_t pid = -1;
    int input = -1;  // its standard input: closing it tells it to exit
    int output = -1; // its standard output
    std::string pending;
    double spawned = 0;
};

struct Figures {
    std::vector<double> press, release;
    std::vector<double> pressMedians, releaseMedians; // one per round
    std::vector<double> spawn;
    std::vector<double> processorPerEvent; // seconds, one per round
    long peakKiB = 0;
    double allocationsFirst = -1, allocationsMany = -1;
    double instructionsPerEvent = -1;
};

// Wake-ups a second and share of a core over a quiet spell.
struct Idle {
    double wakeups = -1, share = -1;
};

// Time on a processor (ns) and times scheduled, over every thread.
void schedule(pid_t pid, double *seconds, double *slices) {
    *seconds = 0;
    *slices = 0;
    std::string directory = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(directory.c_str());
    if (tasks == nullptr)
        return;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        FILE *file = fopen((directory + "/" + task->d_name + "/schedstat").c_str(), "r");
        if (file == nullptr)
            continue;
        unsigned long long running = 0, waiting = 0, count = 0;
        if (fscanf(file, "%llu %llu %llu", &running, &waiting, &count) == 3) {
            *seconds += static_cast<double>(running) * 1e-9;
            *slices += static_cast<double>(count);
        }
        fclose(file);
    }
    closedir(tasks);
}

long peakKiB(pid_t pid) {
    FILE *file = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (file == nullptr)
        return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, file) != nullptr)
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = atol(line + 6);
    fclose(file);
    return kib;
}

Child spawn(const char *label, const std::string &program, std::vector<std::string> arguments,
            const char *counterFile) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        fail("no pipe");
    Child child;
    child.label = label;
    child.spawned = now();
    child.pid = fork();
    if (child.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (counterFile != nullptr) {
            setenv("LD_PRELOAD", counterPath.c_str(), 1);
            setenv("HOLD_BENCH_ALLOCATIONS", counterFile, 1);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (auto &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    child.input = in[1];
    child.output = out[0];
    return child;
}

// The next line from the child, its read time in *when; empty when none came in time.
std::string readLine(Child &child, double *when, int timeoutMs = lineTimeoutMs) {
    double deadline = now() + timeoutMs * 1e-3;
    for (;;) {
        size_t end = child.pending.find('\n');
        if (end != std::string::npos) {
            std::string line = child.pending.substr(0, end);
            child.pending.erase(0, end + 1);
            return line;
        }
        int left = static_cast<int>((deadline - now()) * 1e3);
        if (left < 0)
            return {};
        pollfd watched{child.output, POLLIN, 0};
        if (poll(&watched, 1, left) <= 0)
            return {};
        char buffer[256];
        ssize_t count = read(child.output, buffer, sizeof buffer);
        *when = now();
        if (count <= 0)
            return {};
        child.pending.append(buffer, static_cast<size_t>(count));
    }
}

// One line, which must be what is expected and come alone; a fault is counted and said.
bool expectLine(Child &child, const char *expected, double *when) {
    std::string line = readLine(child, when);
    if (line != expected) {
        ++faults;
        if (line.empty())
            printf("%s: missed line: expected \"%s\", none came\n", child.label, expected);
        else
            printf("%s: invented line: expected \"%s\", read \"%s\"\n", child.label, expected,
                   line.c_str());
        return false;
    }
    return true;
}

// Anything the child says unasked is an invented line.
void expectSilence(Child &child, int timeoutMs) {
    double when = 0;
    std::string line = readLine(child, &when, timeoutMs);
    if (!line.empty() || !child.pending.empty()) {
        ++faults;
        printf("%s: invented line: \"%s\" with nothing pressed\n", child.label,
               line.empty() ? child.pending.c_str() : line.c_str());
        child.pending.clear();
    }
}

void finish(Child &child) {
    close(child.input);
    // It says nothing more: it exits, and its pipe ends.
    for (;;) {
        double when = 0;
        std::string line = readLine(child, &when, 5000);
        if (line.empty())
            break;
        ++faults;
        printf("%s: invented line at exit: \"%s\"\n", child.label, line.c_str());
    }
    close(child.output);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++faults;
        printf("%s: exited with status %d\n", child.label, status);
    }
}

std::vector<std::string> argumentsOf(const Child *, bool listener) {
    if (listener)
        return {"--listen", "KeyA"};
    return {std::to_string(keycodeA)};
}

// A press and release pair, a line each; the next pair starts pairSpacing after this one.
bool pressAndRelease(Child &child, Figures *figures, double *next) {
    sleepUntil(*next);
    double sent = injectKey(true);
    *next = sent + pairSpacing;
    double read = 0;
    if (!expectLine(child, "down", &read))
        return false;
    if (figures != nullptr)
        figures->press.push_back(read - sent);
    sleepUntil(sent + pairSpacing / 2);
    sent = injectKey(false);
    if (!expectLine(child, "up", &read))
        return false;
    if (figures != nullptr)
        figures->release.push_back(read - sent);
    return true;
}

// Wake-ups and processor share of a process over a quiet spell.
struct IdleWatch {
    pid_t pid;
    double seconds, slices, begun;
};

IdleWatch startIdleWatch(pid_t pid) {
    IdleWatch watch{pid, 0, 0, 0};
    schedule(pid, &watch.seconds, &watch.slices);
    watch.begun = now();
    return watch;
}

Idle endIdleWatch(const IdleWatch &watch) {
    double seconds = 0, slices = 0;
    schedule(watch.pid, &seconds, &slices);
    double span = now() - watch.begun;
    return Idle{(slices - watch.slices) / span, (seconds - watch.seconds) / span};
}

double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

void measureRound(bool listener, int count, Figures *figures) {
    const std::string &program = listener ? listenerPath : floorPath;
    Child child = spawn(listener ? "hold-listener" : "floor", program,
                        argumentsOf(nullptr, listener), nullptr);
    double ready = 0;
    if (!expectLine(child, "ready", &ready)) {
        finish(child);
        return;
    }
    figures->spawn.push_back(ready - child.spawned);

    // A few pairs first, so neither side pays for its first events in the figures.
    double next = now();
    for (int pair = 0; pair < 5; ++pair)
        if (!pressAndRelease(child, nullptr, &next)) {
            finish(child);
            return;
        }
    double startSeconds, startSlices;
    schedule(child.pid, &startSeconds, &startSlices);
    size_t pressesBefore = figures->press.size(), releasesBefore = figures->release.size();
    int done = 0;
    while (done < count && pressAndRelease(child, figures, &next))
        ++done;
    double endSeconds, endSlices;
    schedule(child.pid, &endSeconds, &endSlices);
    if (done > 0) {
        figures->processorPerEvent.push_back((endSeconds - startSeconds) / (2.0 * done));
        figures->pressMedians.push_back(median(std::vector<double>(
            figures->press.begin() + static_cast<long>(pressesBefore), figures->press.end())));
        figures->releaseMedians.push_back(median(std::vector<double>(
            figures->release.begin() + static_cast<long>(releasesBefore), figures->release.end())));
    }
    expectSilence(child, 20);
    figures->peakKiB = std::max(figures->peakKiB, peakKiB(child.pid));
    finish(child);
}

// What waking at the program's poll interval costs on this machine whatever the program: a child
// that does nothing but sleep that long at a time.
pid_t startSleeper() {
    pid_t child = fork();
    if (child == 0) {
        timespec interval{0, static_cast<long>(pollInterval * 1e9)};
        for (;;)
            clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, nullptr);
    }
    return child;
}

// The four that are watched while idle, each alone in its turn.
enum Idler { sleeperIdler, listeningIdler, capturingIdler, floorIdler, idlerCount };

// Each one's figures, a turn a round, in the order of the rounds.
struct IdleFigures {
    std::vector<Idle> turns[idlerCount];
};

// One idle turn: the process alone on the processor for a spell. The listener has handled a few
// events first, as one that has run a while has; the capturing one waits for its first press.
Idle measureIdleTurn(Idler idler, double seconds) {
    Idle figures;
    if (idler == sleeperIdler) {
        pid_t sleeper = startSleeper();
        usleep(200'000);
        IdleWatch watch = startIdleWatch(sleeper);
        usleep(static_cast<useconds_t>(seconds * 1e6));
        figures = endIdleWatch(watch);
        kill(sleeper, SIGKILL);
        waitpid(sleeper, nullptr, 0);
        return figures;
    }
    Child child = idler == floorIdler
                      ? spawn("floor", floorPath, {std::to_string(keycodeA)}, nullptr)
                  : idler == listeningIdler
                      ? spawn("hold-listener", listenerPath, {"--listen", "KeyA"}, nullptr)
                      : spawn("hold-listener --capture", listenerPath, {"--capture"}, nullptr);
    double when = 0;
    bool ready = expectLine(child, "ready", &when);
    double next = now();
    for (int pair = 0; ready && idler == listeningIdler && pair < 5; ++pair)
        ready = pressAndRelease(child, nullptr, &next);
    if (ready) {
        // Let the last event settle, then watch it do nothing.
        expectSilence(child, 200);
        IdleWatch watch = startIdleWatch(child.pid);
        expectSilence(child, static_cast<int>(seconds * 1e3));
        figures = endIdleWatch(watch);
    }
    finish(child);
    return figures;
}

// Idle, each of the four takes its turn alone, in rounds of a second each, and what a wake-up of
// the program costs is its ratio to the sleeper's in the same round. Side by side, the processes'
// wake-ups fall at whatever times their starts gave them against each other's, and that moved
// the figures of one program by up to a half between two processes of the same run (two
// sleepers; the listening and the capturing one of one build); each alone, it does not.
IdleFigures measureIdle() {
    IdleFigures figures;
    int rounds = std::max(1, static_cast<int>(idleSeconds + 0.5));
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < idlerCount; ++turn) {
            auto idler = static_cast<Idler>((turn + round) % idlerCount);
            figures.turns[idler].push_back(measureIdleTurn(idler, idleSeconds / rounds));
        }
    }
    return figures;
}

// Instructions per event, counted by callgrind from after a few events until the program exits:
// the same count on any machine, however busy. Each side runs once under valgrind, which is slow,
// so lines get longer to come.
void countInstructions(bool listener, int count, Figures *figures) {
    std::string valgrind = findProgram("valgrind");
    std::string control = findProgram("callgrind_control");
    if (valgrind.empty() || control.empty())
        fail("valgrind is not installed");
    char path[] = "/tmp/hold-bench-callgrind-XXXXXX";
    int file = mkstemp(path);
    if (file < 0)
        fail("no file for callgrind");
    close(file);
    std::vector<std::string> arguments = {"--tool=callgrind", "-q",
                                          "--callgrind-out-file=" + std::string(path)};
    arguments.push_back(listener ? listenerPath : floorPath);
    for (const std::string &argument : argumentsOf(nullptr, listener))
        arguments.push_back(argument);
    Child child = spawn(listener ? "hold-listener" : "floor", valgrind, arguments, nullptr);
    double when = 0;
    std::string line = readLine(child, &when, 60000);
    bool ok = line == "ready";
    if (!ok) {
        ++faults;
        printf("%s under valgrind: expected \"ready\", read \"%s\"\n", child.label, line.c_str());
    }
    double next = now();
    for (int pair = 0; ok && pair < 5; ++pair)
        ok = pressAndRelease(child, nullptr, &next);
    if (ok) {
        // Zeroed while the program waits: the count starts between two events.
        std::string zero = control + " -z " + std::to_string(child.pid) + " >/dev/null 2>&1";
        ok = system(zero.c_str()) == 0;
        if (!ok)
            fail("callgrind_control could not zero the count");
    }
    for (int pair = 0; ok && pair < count; ++pair) {
        next = now();
        ok = pressAndRelease(child, nullptr, &next);
    }
    finish(child);
    if (ok) {
        FILE *out = fopen(path, "r");
        char text[256];
        while (out != nullptr && fgets(text, sizeof text, out) != nullptr) {
            unsigned long long total = 0;
            if (sscanf(text, "summary: %llu", &total) == 1)
                figures->instructionsPerEvent = static_cast<double>(total) / (2.0 * count);
        }
        if (out != nullptr)
            fclose(out);
    }
    unlink(path);
}

// Allocations per event once "ready" is out: over the first 10 events, and over allocationEvents.
void countAllocations(bool listener, Figures *figures) {
    char path[] = "/tmp/hold-bench-allocations-XXXXXX";
    int file = mkstemp(path);
    if (file < 0 || ftruncate(file, sizeof(uint64_t)) != 0)
        fail("no file for the allocation count");
    void *mapped = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    close(file);
    if (mapped == MAP_FAILED)
        fail("cannot map the allocation count");
    auto *allocations = static_cast<volatile uint64_t *>(mapped);
    const std::string &program = listener ? listenerPath : floorPath;
    Child child =
        spawn(listener ? "hold-listener" : "floor", program, argumentsOf(nullptr, listener), path);
    double when = 0;
    if (expectLine(child, "ready", &when)) {
        uint64_t atReady = *allocations;
        double next = now();
        bool ok = true;
        for (int pair = 0; ok && pair < 5; ++pair)
            ok = pressAndRelease(child, nullptr, &next);
        uint64_t afterFirst = *allocations;
        for (int pair = 0; ok && pair < allocationEvents / 2; ++pair) {
            next = now();
            ok = pressAndRelease(child, nullptr, &next);
        }
        uint64_t afterMany = *allocations;
        if (ok) {
            figures->allocationsFirst = static_cast<double>(afterFirst - atReady) / 10;
            figures->allocationsMany =
                static_cast<double>(afterMany - afterFirst) / (allocationEvents / 2 * 2);
        }
    }
    finish(child);
    munmap(mapped, sizeof(uint64_t));
    unlink(path);
}

bool verdicts = true;

void row(const char *what, const char *unit, double mine, double floor, double bound,
         double ratio = -1) {
    if (ratio < 0)
        ratio = mine / floor;
    bool holds = ratio <= bound;
    if (!holds)
        verdicts = false;
    printf("| %-24s | %10.1f %-3s | %10.1f %-3s | %6.2f | <= %.2f | %-4s |\n", what, mine, unit,
           floor, unit, ratio, bound, holds ? "yes" : "NO");
}

void parse(int argc, char **argv) {
    for (int index = 1; index < argc; ++index) {
        std::string flag = argv[index];
        if (flag == "--spread") {
            spread = true;
            continue;
        }
        if (flag == "--instructions") {
            instructions = true;
            continue;
        }
        if (index + 1 >= argc)
            fail("usage: hold-bench --listener PATH --floor PATH --counter PATH [--pairs N] "
                 "[--rounds N] [--allocation-events N] [--idle SECONDS] [--instructions] "
                 "[--spread] [--svg FILE]");
        const char *value = argv[++index];
        if (flag == "--listener")
            listenerPath = value;
        else if (flag == "--floor")
            floorPath = value;
        else if (flag == "--counter")
            counterPath = value;
        else if (flag == "--pairs")
            pairs = atoi(value);
        else if (flag == "--rounds")
            rounds = atoi(value);
        else if (flag == "--allocation-events")
            allocationEvents = atoi(value);
        else if (flag == "--idle")
            idleSeconds = atof(value);
        else if (flag == "--svg")
            svgPath = value;
        else
            fail("unknown flag " + flag);
    }
    if (listenerPath.empty() || floorPath.empty() || counterPath.empty() || pairs < 1 ||
        rounds < 1 || allocationEvents < 10)
        fail("need --listener, --floor and --counter, and positive counts");
}

} // namespace

int main(int argc, char **argv) {
    parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    keepToOneProcessor();
    startXvfb();

    Figures mine, floor;
    for (int round = 0; round < rounds; ++round) {
        int count = pairs / rounds + (round < pairs % rounds ? 1 : 0);
        bool listenerFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            bool listener = (turn == 0) == listenerFirst;
            measureRound(listener, count, listener ? &mine : &floor);
        }
    }
    IdleFigures idle = measureIdle();
    countAllocations(true, &mine);
    countAllocations(false, &floor);
    int instructionPairs = std::min(pairs, 1000);
    if (instructions) {
        countInstructions(true, instructionPairs, &mine);
        countInstructions(false, instructionPairs, &floor);
    }

    printf("\n%d press/release pairs each, %.0f ms apart, in %d interleaved rounds; Xvfb, XTest\n",
           pairs, pairSpacing * 1e3, rounds);
    if (processor >= 0)
        printf("server, benchmark and listeners on processor %d\n\n", processor);
    else
        printf("placed by the scheduler\n\n");
    printf("| %-24s | %-14s | %-14s | %-6s | %-7s | %-4s |\n", "figure", "hold-listener", "floor",
           "ratio", "target", "met");
    printf("|--------------------------|----------------|----------------|--------|---------|------"
           "|\n");
    // Latency and processor time as each round's ratio, of two turns close in time, and the
    // median of those: a slow spell of the machine moves both sides of a round alike.
    auto roundRatio = [](const std::vector<double> &mine, const std::vector<double> &floor) {
        std::vector<double> ratios;
        for (size_t round = 0; round < std::min(mine.size(), floor.size()); ++round)
            ratios.push_back(mine[round] / floor[round]);
        return median(ratios);
    };
    row("press p50", "us", median(mine.press) * 1e6, median(floor.press) * 1e6, 1.10,
        roundRatio(mine.pressMedians, floor.pressMedians));
    row("press p99", "us", percentile(mine.press, 0.99) * 1e6, percentile(floor.press, 0.99) * 1e6,
        1.25);
    row("release p50", "us", median(mine.release) * 1e6, median(floor.release) * 1e6, 1.10,
        roundRatio(mine.releaseMedians, floor.releaseMedians));
    row("release p99", "us", percentile(mine.release, 0.99) * 1e6,
        percentile(floor.release, 0.99) * 1e6, 1.25);
    // Each round's ratio, of two turns close in time, and their median: a slow spell of the
    // machine moves both sides of a round alike.
    std::vector<double> processorRatios;
    for (size_t round = 0;
         round < std::min(mine.processorPerEvent.size(), floor.processorPerEvent.size()); ++round)
        processorRatios.push_back(mine.processorPerEvent[round] / floor.processorPerEvent[round]);
    row("CPU per event", "us", median(mine.processorPerEvent) * 1e6,
        median(floor.processorPerEvent) * 1e6, 1.20, median(processorRatios));
    // Said, not judged: the program does more than the floor by design (its run loop, the relay,
    // the platform's events), and the processor time per event is what the target is about.
    if (instructions)
        printf("| %-24s | %10.0f     | %10.0f     | %6.2f |         |      |\n",
               "instructions per event", mine.instructionsPerEvent, floor.instructionsPerEvent,
               mine.instructionsPerEvent / floor.instructionsPerEvent);
    row("peak RSS", "KiB", static_cast<double>(mine.peakKiB), static_cast<double>(floor.peakKiB),
        1.5);
    row("spawn -> ready", "ms", median(mine.spawn) * 1e3, median(floor.spawn) * 1e3, 1.5);
    bool firstHolds = mine.allocationsFirst >= 0 && mine.allocationsFirst <= floor.allocationsFirst;
    bool manyHolds = mine.allocationsMany >= 0 && mine.allocationsMany <= floor.allocationsMany;
    printf("| %-24s | %10.2f     | %10.2f     |        | <=floor | %-4s |\n",
           "allocs/event, first 10", mine.allocationsFirst, floor.allocationsFirst,
           firstHolds ? "yes" : "NO");
    char many[32];
    snprintf(many, sizeof many, "allocs/event, next %d", allocationEvents);
    printf("| %-24s | %10.5f     | %10.5f     |        | <=floor | %-4s |\n", many,
           mine.allocationsMany, floor.allocationsMany, manyHolds ? "yes" : "NO");
    verdicts = verdicts && firstHolds && manyHolds;
    printf("\nthe pooled medians' ratios: press p50 %.2f, release p50 %.2f\n",
           median(mine.press) / median(floor.press), median(mine.release) / median(floor.release));
    if (instructions)
        printf("instructions counted by callgrind over %d pairs each\n", instructionPairs);

    // Idle, each mode wakes once per poll and no more, and costs little more than a process that
    // does nothing but sleep as long at a time.
    double pollsPerSecond = 1 / pollInterval;
    size_t idleRounds = idle.turns[sleeperIdler].size();
    printf("\nidle: each alone for a second in turn, %zu round%s; a process that only sleeps %.0f "
           "ms at a time, both modes and the floor; wake-ups over all turns, the rest medians\n\n",
           idleRounds, idleRounds == 1 ? "" : "s", pollInterval * 1e3);
    printf("| %-24s | %-14s | %-14s | %-6s | %-15s | %-4s |\n", "idle", "wake-ups", "processor",
           "ratio", "target", "met");
    printf("|--------------------------|----------------|----------------|--------|--------------"
           "---|------|\n");
    auto idleRow = [&](const char *what, Idler idler, bool judged) {
        std::vector<double> wakeups, shares, ratios;
        const std::vector<Idle> &turns = idle.turns[idler];
        for (size_t round = 0; round < turns.size(); ++round) {
            wakeups.push_back(turns[round].wakeups);
            shares.push_back(turns[round].share);
            ratios.push_back(turns[round].share / idle.turns[sleeperIdler][round].share);
        }
        // Turns of one length: the mean rate is the rate over all of them.
        double wakeupRate = 0;
        for (double rate : wakeups)
            wakeupRate += rate / static_cast<double>(wakeups.size());
        double ratio = median(ratios);
        bool holds = wakeupRate >= 0.9 * pollsPerSecond && wakeupRate <= 1.02 * pollsPerSecond &&
                     ratio <= 1.25;
        if (judged)
            verdicts = verdicts && holds;
        char target[24] = "";
        if (judged)
            snprintf(target, sizeof target, "%.0f /s, <= 1.25", pollsPerSecond);
        printf("| %-24s | %10.1f /s  | %10.4f %%   | %6.2f | %-15s | %-4s |\n", what, wakeupRate,
               median(shares) * 100, ratio, target, judged ? (holds ? "yes" : "NO") : "");
    };
    idleRow("sleeper", sleeperIdler, false);
    idleRow("--listen KeyA", listeningIdler, true);
    idleRow("--capture", capturingIdler, true);
    idleRow("floor", floorIdler, false);

    if (!svgPath.empty()) {
        char title[160];
        snprintf(title, sizeof title,
                 "Latency of %d press/release pairs each, %.0f ms apart, in %d rounds (Xvfb, "
                 "XTest%s)",
                 pairs, pairSpacing * 1e3, rounds, processor >= 0 ? ", one processor" : "");
        std::vector<Distribution> distributions = {
            {"hold-listener, press", "#1f5fb4", false, mine.press},
            {"floor, press", "#e07b00", false, floor.press},
            {"hold-listener, release", "#1f5fb4", true, mine.release},
            {"floor, release", "#e07b00", true, floor.release},
        };
        if (!writeDistributionsSvg(svgPath, title, distributions))
            fail("cannot write " + svgPath);
        printf("\nthe latency distributions are drawn in %s\n", svgPath.c_str());
    }

    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    if (faults != 0) {
        printf("\nFAILED: %d missed or invented line(s)\n", faults);
        return 1;
    }
    printf("\nevery line as expected; targets %s\n", verdicts ? "all met" : "NOT all met");
    return 0;
}
