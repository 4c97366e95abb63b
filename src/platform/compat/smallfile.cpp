#include "smallfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool compatReadSmallFile(const char *path, size_t limit, std::string &content) {
    content.clear();
    // Without blocking, so that neither a FIFO nor a leased file holds the open; and never taking
    // a terminal as the controlling one.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    char buffer[4096];
    while (regular && content.size() < limit) {
        size_t wanted =
            limit - content.size() < sizeof buffer ? limit - content.size() : sizeof buffer;
        ssize_t count = read(fd, buffer, wanted);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        content.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    return regular;
}
