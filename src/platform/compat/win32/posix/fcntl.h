// fcntl() for what the program asks of it: whether a descriptor is open, and the flags it sets on
// its own pipe. Descriptors are not inherited on Windows unless asked for, and the pipe's writes
// never wait long (its reader is the process itself), so setting the flags changes nothing.
#pragma once
// Taken as a system header: #include_next, which these need, is an extension of GCC and Clang.
#pragma GCC system_header

#include_next <fcntl.h>

#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define FD_CLOEXEC 1
#define O_NONBLOCK 0x4000

extern "C" int fcntl(int descriptor, int command, ...);
