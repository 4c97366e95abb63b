// The runtime's descriptors (read, write, close), and pipe() over its anonymous pipes; write() is
// the layer's, which tells the errors of a pipe as POSIX does.
#pragma once
// Taken as a system header: #include_next, which these need, is an extension of GCC and Clang.
#pragma GCC system_header

#if __has_include_next(<unistd.h>)
#include_next <unistd.h>
#endif
#include <io.h>

#ifndef STDIN_FILENO
#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#endif

// Both ends in binary mode and not inherited by child processes.
extern "C" int pipe(int ends[2]);
