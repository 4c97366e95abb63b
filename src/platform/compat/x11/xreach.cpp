#include "xreach.h"

#include "internal.h"
#include "smallfile.h"

#include <X11/Xauth.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

struct ConnectionAttempt {
    pthread_mutex_t lock;
    pthread_t thread;
    int finishedFd = -1; // an eventfd, readable once the thread has finished
    // The attempt's own descriptor of the socket, apart from XCB's, so that giving up can shut it
    // down without racing the thread's closing of XCB's.
    int socket = -1;
    bool abandoned = false;
    // Still before the socket: reading the authority file or looking a name up, which giving up
    // cannot cut short. An attempt given up then is left to end by itself; it touches nothing but
    // its own state.
    bool resolving = true;
    bool finished = false;
    int references = 2; // the owner's and the thread's
    std::string display;
    std::string authorityFile; // XAUTHORITY, or ~/.Xauthority
    double deadline = 0;
    ConnectionSetUp setUp = nullptr;
    void *context = nullptr;
    Connection connection; // given to the thread to set up, or its result
    Reach reach = Reach::unanswered;
};

namespace {

constexpr int tcpPortBase = 6000;
constexpr char cookieName[] = "MIT-MAGIC-COOKIE-1";
// An entry takes some 50 bytes, so this holds some twenty thousand: more than years of ssh
// sessions leave behind. A file that goes on past it is read this far.
constexpr size_t authorityLimit = 1 << 20;

std::atomic<int> running{0};

// DISPLAY as XCB reads it: [protocol/]host:number[.screen].
struct DisplayName {
    bool hasProtocol = false;
    std::string protocol;
    std::string host;
    int number = 0;
    int screen = 0;
};

bool parseDisplay(const char *name, DisplayName &display) {
    if (name == nullptr || name[0] == '\0')
        return false;
    if (const char *slash = strrchr(name, '/')) {
        display.hasProtocol = true;
        display.protocol.assign(name, static_cast<size_t>(slash - name));
        name = slash + 1;
    }
    const char *colon = strrchr(name, ':');
    if (colon == nullptr)
        return false;
    display.host.assign(name, static_cast<size_t>(colon - name));
    char *end = nullptr;
    display.number = static_cast<int>(strtoul(colon + 1, &end, 10));
    if (end == colon + 1)
        return false;
    if (*end == '\0')
        return true;
    if (*end != '.')
        return false;
    const char *screen = end + 1;
    display.screen = static_cast<int>(strtoul(screen, &end, 10));
    return end != screen && *end == '\0';
}

bool stillWanted(ConnectionAttempt *attempt) {
    pthread_mutex_lock(&attempt->lock);
    bool wanted = !attempt->abandoned;
    pthread_mutex_unlock(&attempt->lock);
    return wanted;
}

// From here on, giving up shuts the socket down and waits for the thread.
bool leaveResolving(ConnectionAttempt *attempt) {
    pthread_mutex_lock(&attempt->lock);
    attempt->resolving = false;
    bool wanted = !attempt->abandoned;
    pthread_mutex_unlock(&attempt->lock);
    return wanted;
}

bool publishSocket(ConnectionAttempt *attempt, int fd) {
    pthread_mutex_lock(&attempt->lock);
    bool wanted = !attempt->abandoned;
    if (wanted)
        attempt->socket = fd;
    pthread_mutex_unlock(&attempt->lock);
    if (!wanted)
        close(fd);
    return wanted;
}

void dropSocket(ConnectionAttempt *attempt) {
    pthread_mutex_lock(&attempt->lock);
    int fd = attempt->socket;
    attempt->socket = -1;
    pthread_mutex_unlock(&attempt->lock);
    if (fd >= 0)
        close(fd);
}

// Linux servers listen on an abstract socket as well as on the file; XCB tries both, in this order,
// and falls back to TCP on this machine only for a display with neither host nor protocol.
Reach connectLocal(ConnectionAttempt *attempt, int number) {
    if (!leaveResolving(attempt))
        return Reach::unanswered;
    for (bool abstract : {true, false}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        char *path = address.sun_path + (abstract ? 1 : 0);
        int length = snprintf(path, sizeof address.sun_path - 1, "/tmp/.X11-unix/X%d", number);
        auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) +
                                           static_cast<size_t>(length) + (abstract ? 0 : 1));
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return Reach::refused;
        // As XCB does: room for a large request, so that a write seldom has to wait.
        int buffer = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        if (!publishSocket(attempt, fd))
            return Reach::unanswered;
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), size) == 0)
            return Reach::answered;
        int failure = errno;
        dropSocket(attempt);
        if (failure == EAGAIN)
            return Reach::unanswered; // a full backlog: the server is not accepting
        if (abstract && failure != ENOENT && failure != ECONNREFUSED)
            return Reach::refused;
    }
    return Reach::refused;
}

// Waits for a non-blocking connect to end, by the deadline.
Reach awaitConnect(ConnectionAttempt *attempt, int fd) {
    for (;;) {
        double left = attempt->deadline - compatMonotonicNow();
        if (left <= 0)
            return Reach::unanswered;
        pollfd ready{fd, POLLOUT, 0};
        int count = poll(&ready, 1, static_cast<int>(compatRoundUp(left * 1000)));
        if (count < 0 && errno != EINTR)
            return Reach::refused;
        if (count > 0)
            break;
    }
    if (!stillWanted(attempt))
        return Reach::unanswered;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0)
        return Reach::refused;
    return Reach::answered;
}

Reach connectTcp(ConnectionAttempt *attempt, const DisplayName &display) {
    if (display.hasProtocol && display.protocol != "tcp" && display.protocol != "inet" &&
        display.protocol != "inet6") {
        leaveResolving(attempt);
        return Reach::refused;
    }
    std::string host = display.host.empty() ? "localhost" : display.host;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        hints.ai_flags |= AI_NUMERICHOST;
        hints.ai_family = AF_INET6;
    }
    std::string port = std::to_string(tcpPortBase + display.number);
    addrinfo *addresses = nullptr;
    int failed = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
    if (!leaveResolving(attempt)) {
        if (failed == 0)
            freeaddrinfo(addresses);
        return Reach::unanswered;
    }
    if (failed != 0)
        return Reach::refused;
    Reach reach = Reach::refused;
    for (addrinfo *address = addresses; address != nullptr; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        address->ai_protocol);
        if (fd < 0)
            continue;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        if (!publishSocket(attempt, fd)) {
            reach = Reach::unanswered;
            break;
        }
        if (connect(fd, address->ai_addr, address->ai_addrlen) == 0)
            reach = Reach::answered;
        else if (errno == EINPROGRESS)
            reach = awaitConnect(attempt, fd);
        else
            reach = Reach::refused;
        if (reach == Reach::answered)
            break;
        dropSocket(attempt);
        if (reach == Reach::unanswered)
            break;
    }
    freeaddrinfo(addresses);
    return reach;
}

// The socket to the display's server, on attempt->socket.
Reach openSocket(ConnectionAttempt *attempt, const DisplayName &display) {
    const std::string &host = display.host;
    bool local = !display.hasProtocol || display.protocol == "unix";
    if ((!display.hasProtocol || display.protocol != "unix") && !host.empty() && host != "unix")
        return connectTcp(attempt, display);
    Reach reach = Reach::refused;
    if (local)
        reach = connectLocal(attempt, display.number);
    if (reach == Reach::refused && !display.hasProtocol && host.empty())
        reach = connectTcp(attempt, display);
    if (!local)
        leaveResolving(attempt);
    return reach;
}

// The authorisation that XCB would send: the first entry of the authority file's content with
// MIT-MAGIC-COOKIE-1 for the server's address and the display number, with the machine's own name
// standing for a local socket and for the loopback address. libXau reads the entries; its own
// search (XauGetBestAuthByAddr) would open the file by name and read it to its end, however long.
Xauth *findAuthority(int fd, int number, const std::string &entries) {
    if (entries.empty())
        return nullptr;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    auto *address = reinterpret_cast<sockaddr *>(&peer);
    if (getpeername(fd, address, &size) != 0) {
        size = sizeof peer;
        if (getsockname(fd, address, &size) != 0 || peer.ss_family != AF_UNIX)
            return nullptr;
    }
    unsigned family = FamilyLocal;
    const char *bytes = nullptr;
    unsigned length = 0;
    if (peer.ss_family == AF_INET6) {
        const in6_addr &inet6 = reinterpret_cast<sockaddr_in6 *>(address)->sin6_addr;
        bytes = reinterpret_cast<const char *>(&inet6);
        length = sizeof inet6;
        if (IN6_IS_ADDR_V4MAPPED(&inet6)) {
            bytes += 12;
            length = 4;
        } else if (!IN6_IS_ADDR_LOOPBACK(&inet6)) {
            family = XCB_FAMILY_INTERNET_6;
        }
    } else if (peer.ss_family == AF_INET) {
        const in_addr &inet = reinterpret_cast<sockaddr_in *>(address)->sin_addr;
        bytes = reinterpret_cast<const char *>(&inet);
        length = sizeof inet;
    } else if (peer.ss_family != AF_UNIX) {
        return nullptr;
    }
    if (length == 4) {
        in_addr_t inet = 0;
        memcpy(&inet, bytes, sizeof inet);
        if (inet != htonl(INADDR_LOOPBACK))
            family = XCB_FAMILY_INTERNET;
    }
    char hostname[256] = {};
    if (family == FamilyLocal) {
        if (gethostname(hostname, sizeof hostname - 1) != 0)
            return nullptr;
        bytes = hostname;
        length = static_cast<unsigned>(strlen(hostname));
    }
    char display[16];
    auto digits = static_cast<unsigned>(snprintf(display, sizeof display, "%d", number));
    FILE *file = fmemopen(const_cast<char *>(entries.data()), entries.size(), "rb");
    if (file == nullptr)
        return nullptr;
    Xauth *found = nullptr;
    while (found == nullptr) {
        Xauth *entry = XauReadAuth(file);
        if (entry == nullptr)
            break;
        // As libXau matches: a wild family matches any address, an empty number any display.
        bool place = entry->family == FamilyWild ||
                     (entry->family == family && entry->address_length == length &&
                      (length == 0 || memcmp(entry->address, bytes, length) == 0));
        bool screen = entry->number_length == 0 || (entry->number_length == digits &&
                                                    memcmp(entry->number, display, digits) == 0);
        bool cookie = entry->name_length == sizeof cookieName - 1 &&
                      memcmp(entry->name, cookieName, sizeof cookieName - 1) == 0;
        if (place && screen && cookie)
            found = entry;
        else
            XauDisposeAuth(entry);
    }
    fclose(file);
    return found;
}

Reach openConnection(ConnectionAttempt *attempt, Connection &connection) {
    DisplayName display;
    if (!parseDisplay(attempt->display.c_str(), display)) {
        leaveResolving(attempt);
        return Reach::refused;
    }
    // Read while giving up still leaves the thread to end by itself, as for a name being looked
    // up: a file on a network file system may keep a read waiting.
    std::string entries;
    compatReadSmallFile(attempt->authorityFile.c_str(), authorityLimit, entries);
    Reach reach = openSocket(attempt, display);
    if (reach != Reach::answered)
        return reach;
    Xauth *authority = findAuthority(attempt->socket, display.number, entries);
    xcb_auth_info_t info{};
    if (authority != nullptr) {
        info.namelen = authority->name_length;
        info.name = authority->name;
        info.datalen = authority->data_length;
        info.data = authority->data;
    }
    reach = handshake(connection, attempt->socket, authority != nullptr ? &info : nullptr,
                      display.screen, attempt->deadline);
    if (authority != nullptr)
        XauDisposeAuth(authority);
    // A refusal seen after the attempt was given up is the socket shut down under it.
    return reach == Reach::refused && !stillWanted(attempt) ? Reach::unanswered : reach;
}
void freeAttempt(ConnectionAttempt *attempt) {
    if (attempt->socket >= 0)
        close(attempt->socket);
    if (attempt->finishedFd >= 0)
        close(attempt->finishedFd);
    closeConnection(attempt->connection);
    pthread_mutex_destroy(&attempt->lock);
    delete attempt;
}

void releaseAttempt(ConnectionAttempt *attempt) {
    pthread_mutex_lock(&attempt->lock);
    bool last = --attempt->references == 0;
    pthread_mutex_unlock(&attempt->lock);
    if (last)
        freeAttempt(attempt);
}

void *runAttempt(void *argument) {
    auto *attempt = static_cast<ConnectionAttempt *>(argument);
    Connection connection = attempt->connection;
    attempt->connection = Connection{};
    Reach reach = Reach::answered;
    if (connection.xcb == nullptr)
        reach = openConnection(attempt, connection);
    if (reach == Reach::answered && attempt->setUp != nullptr && stillWanted(attempt))
        reach = attempt->setUp(connection, attempt->deadline, attempt->context);

    pthread_mutex_lock(&attempt->lock);
    attempt->finished = true;
    bool kept = reach == Reach::answered && !attempt->abandoned;
    attempt->reach = attempt->abandoned ? Reach::unanswered : reach;
    if (kept)
        attempt->connection = connection;
    pthread_mutex_unlock(&attempt->lock);
    if (!kept)
        closeConnection(connection);
    uint64_t one = 1;
    ssize_t written = write(attempt->finishedFd, &one, sizeof one);
    (void)written; // an eventfd counter that is far from full
    running--;
    releaseAttempt(attempt);
    return nullptr;
}

} // namespace

ConnectionAttempt *startAttempt(double deadline, ConnectionSetUp setUp, void *context,
                                Connection *open) {
    auto *attempt = new ConnectionAttempt{};
    pthread_mutex_init(&attempt->lock, nullptr);
    const char *display = getenv("DISPLAY");
    attempt->display = display != nullptr ? display : "";
    // Asked here, on the loop's thread: libXau keeps the name it makes in a buffer of its own.
    const char *authorityFile = XauFileName();
    attempt->authorityFile = authorityFile != nullptr ? authorityFile : "";
    attempt->deadline = deadline;
    attempt->setUp = setUp;
    attempt->context = context;
    attempt->finishedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (open != nullptr && open->xcb != nullptr) {
        attempt->connection = *open;
        *open = Connection{};
        attempt->resolving = false;
        attempt->socket =
            fcntl(connectionDescriptor(attempt->connection), F_DUPFD_CLOEXEC, firstFreeDescriptor);
    }
    bool usable = attempt->finishedFd >= 0 && (attempt->resolving || attempt->socket >= 0);
    // The thread takes no signal: those meant for the process reach the thread that runs its loop.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    running++;
    if (usable && pthread_create(&attempt->thread, nullptr, runAttempt, attempt) != 0)
        usable = false;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!usable) {
        running--;
        freeAttempt(attempt);
        return nullptr;
    }
    return attempt;
}

int attemptDescriptor(const ConnectionAttempt *attempt) {
    return attempt->finishedFd;
}

double attemptDeadline(const ConnectionAttempt *attempt) {
    return attempt->deadline;
}

bool attemptFinished(ConnectionAttempt *attempt, Reach *reach) {
    pthread_mutex_lock(&attempt->lock);
    bool finished = attempt->finished;
    *reach = attempt->reach;
    pthread_mutex_unlock(&attempt->lock);
    return finished;
}

Reach endAttempt(ConnectionAttempt *attempt, Connection *connection) {
    pthread_mutex_lock(&attempt->lock);
    bool leftAlone = false;
    if (!attempt->finished) {
        attempt->abandoned = true;
        // The reading side only: a write to the socket then still succeeds rather than raise
        // SIGPIPE, and every read fails at once.
        if (attempt->socket >= 0)
            shutdown(attempt->socket, SHUT_RD);
        leftAlone = attempt->resolving;
    }
    pthread_mutex_unlock(&attempt->lock);
    if (leftAlone)
        pthread_detach(attempt->thread);
    else
        pthread_join(attempt->thread, nullptr);

    pthread_mutex_lock(&attempt->lock);
    Reach reach = attempt->abandoned ? Reach::unanswered : attempt->reach;
    if (reach == Reach::answered && connection != nullptr) {
        *connection = attempt->connection;
        attempt->connection = Connection{};
    }
    pthread_mutex_unlock(&attempt->lock);
    releaseAttempt(attempt);
    return reach;
}

Reach reachServer(Connection &connection, double deadline, ConnectionSetUp setUp, void *context) {
    ConnectionAttempt *attempt = startAttempt(deadline, setUp, context, &connection);
    if (attempt == nullptr)
        return Reach::refused;
    Reach reach = Reach::unanswered;
    while (!attemptFinished(attempt, &reach)) {
        double left = deadline - compatMonotonicNow();
        if (left <= 0)
            break;
        pollfd ready{attemptDescriptor(attempt), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(compatRoundUp(left * 1000)));
    }
    return endAttempt(attempt, &connection);
}

int attemptsRunning() {
    return running.load();
}
