// Reading a small file that the environment or the system names (an X authority file, the keyboard
// configuration) before "ready", so that whatever stands at that path, the read ends by itself and
// soon: a FIFO that nobody writes, a device that never ends (/dev/zero), a file that another
// process holds a lease on, or a file far larger than such a file can be.
#pragma once

#include <cstddef>
#include <string>

// The first `limit` bytes, at most, of the regular file at `path`, opened without waiting. False,
// with `content` empty, when it is anything else or cannot be opened at once.
bool compatReadSmallFile(const char *path, size_t limit, std::string &content);
