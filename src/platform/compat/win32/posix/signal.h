// sigaction() over the console's control events: Ctrl-C is SIGINT, Ctrl-Break SIGTERM and the
// closing of the console window SIGHUP. The handler runs on a thread of the system's while the
// program's own thread goes on, as a signal handler that only records the signal expects.
#pragma once
// Taken as a system header: #include_next, which these need, is an extension of GCC and Clang.
#pragma GCC system_header

#include_next <signal.h>

#ifndef SIGHUP
#define SIGHUP 1
#endif

#include <sys/types.h>
#ifndef _POSIX
typedef _sigset_t sigset_t;
#endif

struct sigaction {
    void (*sa_handler)(int);
    sigset_t sa_mask;
    int sa_flags;
};

#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

extern "C" {
int sigaction(int number, const struct sigaction *action, struct sigaction *previous);
int sigemptyset(sigset_t *set);
int sigaddset(sigset_t *set, int number);
int sigprocmask(int how, const sigset_t *set, sigset_t *previous);
}
