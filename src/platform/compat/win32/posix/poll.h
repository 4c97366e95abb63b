// poll() for the one use the program makes of it: waiting for room on standard output. A write on
// Windows waits for room itself, so nothing ever has to wait here.
#pragma once

typedef unsigned long nfds_t;

struct pollfd {
    int fd;
    short events;
    short revents;
};

#define POLLIN 0x0001
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeoutMs);
