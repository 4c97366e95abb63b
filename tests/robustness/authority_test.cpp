// A private server that admits only clients with its cookie: the listener must find the cookie in
// the authority file as XCB does, for every form of display name, over the local socket and over
// TCP to the loopback address. Each form is a row; XCB's own connection is asked the same, and the
// listener has to agree with it.
#include "proxy.h"
#include "robust.h"
#include "xserver.h"

#include <X11/Xauth.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int setUpBoundMs = lineWaitMs; // every row is answered at once
// Far beyond the set-up's five seconds, and far below the lease break time that a plain open of
// a leased file would wait.
constexpr int hostileBoundMs = 30000;
const std::string cookieName = "MIT-MAGIC-COOKIE-1";

std::string serverAuthority, clientAuthority, strangerAuthority;
std::string cookie;

std::string temporaryFile(const char *stem) {
    std::string name = std::string("/tmp/hold-") + stem + "-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd >= 0)
        close(fd);
    return name;
}

// An entry of the authority file for this address family, address and display number.
void appendEntry(const std::string &file, unsigned short family, const std::string &address,
                 const std::string &number, const std::string &data) {
    Xauth entry{};
    entry.family = family;
    entry.address = const_cast<char *>(address.data());
    entry.address_length = static_cast<unsigned short>(address.size());
    entry.number = const_cast<char *>(number.data());
    entry.number_length = static_cast<unsigned short>(number.size());
    entry.name = const_cast<char *>(cookieName.data());
    entry.name_length = static_cast<unsigned short>(cookieName.size());
    entry.data = const_cast<char *>(data.data());
    entry.data_length = static_cast<unsigned short>(data.size());
    FILE *out = fopen(file.c_str(), "ab");
    ASSERT_NE(out, nullptr) << file;
    EXPECT_EQ(XauWriteAuth(out, &entry), 1);
    fclose(out);
}

std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The server reads its cookie at start; the clients' files name it by the machine's own name and
// each display number, as a display manager or ssh would write them.
class AuthorisedServer : public ::testing::Environment {
  public:
    void SetUp() override {
        int random = open("/dev/urandom", O_RDONLY);
        cookie.resize(16);
        ASSERT_EQ(read(random, cookie.data(), cookie.size()), 16);
        close(random);
        serverAuthority = temporaryFile("server-authority");
        clientAuthority = temporaryFile("client-authority");
        strangerAuthority = temporaryFile("stranger-authority");
        appendEntry(serverAuthority, FamilyLocal, hostName(), "0", cookie);
        ASSERT_TRUE(startXServer({"-auth", serverAuthority}));
        ASSERT_TRUE(startProxy(0));
        std::string local = std::to_string(xServerDisplay());
        std::string remote = proxyDisplay().substr(proxyDisplay().find(':') + 1);
        for (const std::string &number : {local, remote}) {
            appendEntry(clientAuthority, FamilyLocal, hostName(), number, cookie);
            appendEntry(strangerAuthority, FamilyLocal, hostName(), number, std::string(16, 'x'));
        }
        // The harness's own connection, for XTest, needs the cookie too.
        setenv("XAUTHORITY", clientAuthority.c_str(), 1);
    }

    void TearDown() override {
        stopProxy();
        stopXServer();
        for (const std::string &file : {serverAuthority, clientAuthority, strangerAuthority})
            unlink(file.c_str());
    }
};

bool xcbConnects(const std::string &display, const std::string &authority) {
    std::string saved = getenv("XAUTHORITY") != nullptr ? getenv("XAUTHORITY") : "";
    setenv("XAUTHORITY", authority.c_str(), 1);
    // XCB writes the server's refusal to standard error, which would only clutter the output.
    int errors = dup(STDERR_FILENO);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDERR_FILENO);
    int screen = 0; // given, so that XCB checks that the screen exists
    xcb_connection_t *xcb = xcb_connect(display.c_str(), &screen);
    bool connected = xcb_connection_has_error(xcb) == 0;
    xcb_disconnect(xcb);
    dup2(errors, STDERR_FILENO);
    close(errors);
    close(quiet);
    setenv("XAUTHORITY", saved.c_str(), 1);
    return connected;
}

struct Form {
    const char *name;
    std::string (*display)(); // the display name for this run
    bool reached;             // with the cookie
};

std::string localNumber() {
    return std::to_string(xServerDisplay());
}

std::string proxyNumber() {
    return proxyDisplay().substr(proxyDisplay().find(':') + 1);
}

const Form forms[] = {
    {"ColonNumber", [] { return ":" + localNumber(); }, true},
    {"ColonNumberScreen", [] { return ":" + localNumber() + ".0"; }, true},
    {"UnixColonNumber", [] { return "unix:" + localNumber(); }, true},
    {"UnixProtocol", [] { return "unix/:" + localNumber(); }, true},
    {"UnixProtocolUnixHost", [] { return "unix/unix:" + localNumber(); }, true},
    {"OtherProtocolUnixHost", [] { return "host/unix:" + localNumber(); }, false},
    {"LoopbackAddress", [] { return "127.0.0.1:" + proxyNumber(); }, true},
    {"Localhost", [] { return "localhost:" + proxyNumber(); }, true},
    {"TcpProtocol", [] { return "tcp/127.0.0.1:" + proxyNumber(); }, true},
    {"InetProtocol", [] { return "inet/localhost:" + proxyNumber(); }, true},
    {"ScreenOutOfRange", [] { return "127.0.0.1:" + proxyNumber() + ".1"; }, false},
};

class DisplayForm : public ::testing::TestWithParam<Form> {};

TEST_P(DisplayForm, IsReachedWithTheCookieAsXcbReachesIt) {
    const Form &form = GetParam();
    std::string display = form.display();
    SCOPED_TRACE("DISPLAY=" + display);
    struct Run {
        const std::string &authority;
        bool reached;
    };
    for (const Run &run : {Run{clientAuthority, form.reached}, Run{strangerAuthority, false}}) {
        SCOPED_TRACE("XAUTHORITY=" + run.authority);
        EXPECT_EQ(xcbConnects(display, run.authority), run.reached);
        for (const char *mode : {"--request-permission", "--capture"}) {
            Outcome outcome =
                runToEnd({HOLD_LISTENER, mode}, "",
                         {"WAYLAND_DISPLAY", "DISPLAY=" + display, "XAUTHORITY=" + run.authority},
                         setUpBoundMs);
            EXPECT_EQ(outcome.output, run.reached ? "ready\n" : "permission\n") << mode;
            EXPECT_EQ(outcome.status, run.reached ? 0 : 77) << mode;
            EXPECT_EQ(outcome.errors, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DisplayForm, ::testing::ValuesIn(forms),
                         [](const auto &info) { return std::string(info.param.name); });

// What may stand at the authority file's path instead of such a file: something that never
// ends, something that an open or a read waits on, or a file far larger than any authority file.
// None may keep the listener from its answer. Each is read with the server admitting only the
// cookie's holders, where none holds a cookie that can be used (but the last), and with the server
// admitting anyone, where "ready" shows that nothing was waited for until the set-up's deadline.
struct Hostile {
    const char *name;
    std::string (*make)(); // the path to name in XAUTHORITY
    bool holdsCookie;      // a cookie that the listener should find
};

std::string temporaryPath(const char *stem) {
    return "/tmp/hold-" + std::string(stem) + "-" + std::to_string(getpid());
}

// Entries for another display number, to this size, then the cookie's entry when asked.
std::string manyEntries(const char *stem, size_t size, bool cookieLast) {
    std::string file = temporaryPath(stem);
    unlink(file.c_str());
    std::string other = std::string(16, 'y');
    while (true) {
        struct stat status {};
        if (stat(file.c_str(), &status) == 0 && static_cast<size_t>(status.st_size) >= size)
            break;
        for (int entry = 0; entry < 1000; ++entry)
            appendEntry(file, FamilyLocal, hostName(), "99999", other);
    }
    if (cookieLast)
        appendEntry(file, FamilyLocal, hostName(), localNumber(), cookie);
    return file;
}

// A file under a write lease of this process: a plain open of it waits, up to the system's lease
// break time (45 seconds by default), for the holder to let go, which it never does here.
int leaseHolder = -1;

std::string leasedFile() {
    std::string file = temporaryPath("leased-authority");
    if (leaseHolder >= 0)
        close(leaseHolder);
    unlink(file.c_str());
    leaseHolder = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(leaseHolder, 0);
    EXPECT_EQ(fcntl(leaseHolder, F_SETLEASE, F_WRLCK), 0) << strerror(errno);
    return file;
}

const Hostile hostiles[] = {
    {"DevZero", [] { return std::string("/dev/zero"); }, false},
    {"DevUrandom", [] { return std::string("/dev/urandom"); }, false},
    {"FifoNobodyWrites",
     [] {
         std::string fifo = temporaryPath("fifo-authority");
         unlink(fifo.c_str());
         EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
     },
     false},
    {"Directory", [] { return std::string("/tmp"); }, false},
    {"SparseFileOf64GiB",
     [] {
         std::string file = temporaryPath("sparse-authority");
         int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         EXPECT_EQ(ftruncate(fd, off_t{64} << 30), 0);
         close(fd);
         return file;
     },
     false},
    {"LeasedFile", leasedFile, false},
    {"CookieBehindTwoMiBOfEntries", [] { return manyEntries("large-authority", 2 << 20, true); },
     false},
    {"CookieBehindHalfAMiBOfEntries", [] { return manyEntries("long-authority", 1 << 19, true); },
     true},
};

class AuthorityFile : public ::testing::TestWithParam<Hostile> {
  protected:
    void SetUp() override { previousSigio = signal(SIGIO, SIG_IGN); } // a lease's break notice
    void TearDown() override {
        if (leaseHolder >= 0)
            close(leaseHolder);
        leaseHolder = -1;
        signal(SIGIO, previousSigio);
        for (const char *stem : {"fifo-authority", "sparse-authority", "leased-authority",
                                 "large-authority", "long-authority"})
            unlink(temporaryPath(stem).c_str());
    }
    sighandler_t previousSigio = SIG_DFL;
};

// Lets every client in, or only those with the cookie, through the harness's own connection.
void admitAnyone(bool anyone) {
    xcb_connection_t *xcb = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(xcb), 0);
    xcb_generic_error_t *error = xcb_request_check(
        xcb, xcb_set_access_control_checked(xcb, anyone ? XCB_ACCESS_CONTROL_DISABLE
                                                        : XCB_ACCESS_CONTROL_ENABLE));
    EXPECT_EQ(error, nullptr);
    free(error);
    xcb_disconnect(xcb);
}

TEST_P(AuthorityFile, NeitherHoldsNorMisleadsTheListener) {
    const Hostile &row = GetParam();
    for (bool anyone : {false, true}) {
        SCOPED_TRACE(anyone ? "a server that admits anyone" : "a server that wants the cookie");
        admitAnyone(anyone);
        bool reached = anyone || row.holdsCookie;
        for (const char *mode : {"--listen", "--request-permission"}) {
            std::vector<std::string> arguments = {HOLD_LISTENER, mode};
            if (std::string(mode) == "--listen")
                arguments.push_back("KeyA");
            std::string authority = row.make();
            double start = nowMs();
            // Standard input at its end, as with </dev/null: the listener ends once "ready".
            Outcome outcome = runToEnd(
                arguments, "",
                {"WAYLAND_DISPLAY", "DISPLAY=:" + localNumber(), "XAUTHORITY=" + authority},
                hostileBoundMs);
            double tookMs = nowMs() - start;
            EXPECT_EQ(outcome.output, reached ? "ready\n" : "permission\n") << mode;
            EXPECT_EQ(outcome.status, reached ? 0 : 77) << mode;
            EXPECT_EQ(outcome.errors, "");
            printf("authority: %s, %s, %s: \"%s\" and status %d after %.0f ms\n", row.name,
                   anyone ? "admitting anyone" : "wanting the cookie", mode,
                   outcome.output.substr(0, outcome.output.find('\n')).c_str(), outcome.status,
                   tookMs);
        }
    }
    admitAnyone(false);
}

INSTANTIATE_TEST_SUITE_P(Rows, AuthorityFile, ::testing::ValuesIn(hostiles),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new AuthorisedServer);
    return RUN_ALL_TESTS();
}
