// recv and epoll_wait as the kernel's own calls. libc takes both for cancellation points and, once
// the process has started a thread (reaching an X server does), wraps every call in bookkeeping for
// a cancellation that never comes: no thread of the program is ever cancelled, and the loop and
// the relay make one of each for every event.
#pragma once

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

inline ssize_t directRecv(int fd, void *buffer, size_t length, int flags) {
    return syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}

// epoll_pwait without a mask is epoll_wait, and is the call every architecture has.
inline int directEpollWait(int poller, epoll_event *events, int count, int timeout) {
    return static_cast<int>(syscall(SYS_epoll_pwait, poller, events, count, timeout, nullptr, 0));
}
