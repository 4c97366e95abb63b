// Reading a small file that the environment or the system names, against what may stand at its
// path: each ends at once, and only a regular file gives content, as far as the limit.
#include "compat/smallfile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t limit = 1000;

std::string temporaryPath(const char *stem) {
    return "/tmp/hold-" + std::string(stem) + "-" + std::to_string(getpid());
}

struct Read {
    bool regular;
    std::string content;
};

Read readSmall(const std::string &path) {
    Read read;
    read.content = "left from before";
    read.regular = compatReadSmallFile(path.c_str(), limit, read.content);
    return read;
}

TEST(SmallFile, OnlyARegularFileIsReadAndOnlyAsFarAsTheLimit) {
    std::string file = temporaryPath("small-file");
    FILE *out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("XKBLAYOUT=\"fr\"\n", out);
    fclose(out);
    Read read = readSmall(file);
    EXPECT_TRUE(read.regular);
    EXPECT_EQ(read.content, "XKBLAYOUT=\"fr\"\n");

    ASSERT_EQ(truncate(file.c_str(), off_t{64} << 30), 0); // sparse: zeros far beyond any limit
    read = readSmall(file);
    EXPECT_TRUE(read.regular);
    EXPECT_EQ(read.content.size(), limit);
    unlink(file.c_str());

    std::string fifo = temporaryPath("small-fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path :
         {std::string("/dev/zero"), std::string("/dev/urandom"), std::string("/tmp"), fifo, file}) {
        SCOPED_TRACE(path);
        read = readSmall(path);
        EXPECT_FALSE(read.regular);
        EXPECT_EQ(read.content, "");
    }
    unlink(fifo.c_str());
}

// A write lease makes a plain open wait, up to the system's lease break time, for its holder.
TEST(SmallFile, AFileUnderALeaseIsNotWaitedFor) {
    auto previous = signal(SIGIO, SIG_IGN); // the lease's break notice
    std::string file = temporaryPath("small-leased");
    int holder = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(write(holder, "x", 1), 1);
    ASSERT_EQ(fcntl(holder, F_SETLEASE, F_WRLCK), 0);
    Read read = readSmall(file);
    EXPECT_FALSE(read.regular);
    EXPECT_EQ(read.content, "");
    close(holder);
    unlink(file.c_str());
    signal(SIGIO, previous);
}

} // namespace
