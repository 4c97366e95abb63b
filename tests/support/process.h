// Running the program as a child process with pipes on its standard streams.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct Child {
    pid_t pid = -1;
    int input = -1;      // the child's standard input, for writing; -1 once closed
    int output = -1;     // the child's standard output, for reading
    int errors = -1;     // the child's standard error, for reading
    std::string pending; // output read but not yet taken as lines
};

// How a child's standard streams and signals are set up, as a host may hand them over. By default
// all three are new pipes whose other ends the Child holds.
struct Streams {
    static constexpr int pipe = -2;
    int input = pipe;          // a descriptor to duplicate; -1 leaves standard input closed
    int output = pipe;         // likewise for standard output
    bool closeOutputs = false; // standard output and error closed
    std::vector<int> ignored;  // signals that the child starts with ignored
};

// Starts program (argv[0] when empty) with argv; extra environment entries ("NAME=value") are
// added or replaced, and a value-less entry ("NAME") removes that variable. Safe while other
// threads run: after the fork the child only duplicates descriptors, sets signals and executes.
Child spawnChild(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                 const std::string &program = "", const Streams &streams = {});

// How long a test waits for a line that must come, or for a child that must end: many times what
// a quiet machine needs, a first start under the sanitizers included, so that only a fault misses
// it while other work keeps every core busy. It bounds a fault; it measures nothing.
constexpr int lineWaitMs = 30000;

// Runs body in a forked copy of this process whose standard streams are pipes like a spawned
// child's; the copy exits with body's result.
Child forkChild(const std::function<int()> &body);

// The next line of the child's standard output without its newline, or "<timeout>" when none
// comes within the time, or "<eof>" when the output ends.
std::string readLine(Child &child, int timeoutMs = lineWaitMs);

// True when nothing at all arrives on standard output within the time.
bool quietFor(Child &child, int timeoutMs);

void closeInput(Child &child);

// Waits for the child to exit and returns its status (128 + signal when killed), or -1 when it
// does not exit within the time (it is then killed).
int waitChild(Child &child, int timeoutMs = lineWaitMs);

// Everything left on the child's standard error (reads until end of file).
std::string drainErrors(Child &child);

struct Outcome {
    int status;
    std::string output;
    std::string errors;
};

// Milliseconds, and seconds, on a clock that never jumps.
double nowMs();
double nowSeconds();

// Seconds of processor time, user and system, that this process has used.
double processorSeconds();

// The full path of an installed program found on PATH (or in /usr/bin or /bin), or "" when there
// is none.
std::string findProgram(const std::string &name);

// Runs the program to its end with the given standard input (closed after it is written).
Outcome runToEnd(const std::vector<std::string> &argv, const std::string &input = "",
                 const std::vector<std::string> &env = {}, int timeoutMs = lineWaitMs,
                 const std::string &program = "");
