#include "tracker.h"
#include "selftesting.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

const char *selection = nullptr;
bool capture = false;
bool held = false;
bool waitForRelease = false;
bool assigned = false;
bool testing = false;
uint32_t downs = 0;
uint32_t ups = 0;
bool outputLost = false;
bool outputFailed = false;

// Every line is shorter than PIPE_BUF, so a pipe takes it whole or not at all. A pipe that the host
// made non-blocking is waited on when full, never given up on, so that no line is lost and the
// lines keep alternating. Any other failure ends the output for good: a reader that is gone
// (EPIPE with SIGPIPE ignored) or a stop signal while the write waits (EINTR: the handlers do not
// restart calls), as the host meant; anything else (a full device, ENOSPC; a terminal that hung
// up, EIO) is a failure, after which no line could be delivered either.
static void writeLine(const char *line, size_t length) {
    if (outputLost)
        return;
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, line, length);
        if (written > 0) {
            line += written; // a file or a terminal may take part of it
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&room, 1, -1) >= 0)
                continue;
        }
        outputLost = true;
        outputFailed = !(written < 0 && (errno == EPIPE || errno == EINTR));
        return;
    }
}

void report(const char *text) {
    if (testing) {
        if (strcmp(text, "down") == 0)
            downs++;
        else if (strcmp(text, "up") == 0)
            ups++;
        return;
    }
    // The text and a newline, copied here: formatting, or even the library's calls, would cost
    // more than the copy of a few bytes on every event's way.
    char line[40];
    size_t length = 0;
    for (; length < sizeof line - 1 && text[length] != '\0'; ++length)
        line[length] = text[length];
    line[length] = '\n';
    writeLine(line, length + 1);
}

static void assign(const char *name, bool pressed, bool modified) {
    if (assigned || !pressed || modified)
        return;
    assigned = true;
    if (testing)
        return;
    char line[40];
    int length = snprintf(line, sizeof line, "assign %s\n", name);
    writeLine(line, static_cast<size_t>(length));
}

void controlInput(const char *name, bool pressed, bool released, bool modified, bool repeat) {
    if (name == nullptr)
        return;
    if (capture) {
        assign(name, pressed, modified);
        return;
    }
    if (selection == nullptr || strcmp(name, selection) != 0)
        return;
    if (released) {
        // A release ends an initial hold and a hold alike, modifiers or not.
        waitForRelease = false;
        if (held) {
            held = false;
            report("up");
        }
        return;
    }
    if (!pressed || held || waitForRelease || repeat)
        return;
    // A modifier refuses a key, since the user is typing a shortcut; a mouse button still counts.
    if (modified && strncmp(name, "Mouse", 5) != 0)
        return;
    held = true;
    report("down");
}

void releaseIfMissing(bool pressedNow) {
    if (capture)
        return;
    if (held) {
        if (pressedNow || selection == nullptr)
            return;
        waitForRelease = false;
        held = false;
        report("up");
        return;
    }
    if (waitForRelease && !pressedNow && selection != nullptr)
        waitForRelease = false;
}
