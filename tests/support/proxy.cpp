/*
 * Runs a loopback TCP forwarder on a worker thread that relays each accepted client to the X
 * server's Unix socket, holding every chunk it reads until a fixed delay has passed before writing
 * it on. The test thread changes the mode, drops links or stops the worker only through request,
 * which sets shared flags under the mutex, wakes the worker's poll through a pipe and waits until
 * the worker has copied requested into applied. Each pass of run first applies those flags, then
 * polls the wake pipe, the listener and both read ends of every link, reads, writes what is due,
 * removes closed links and accepts new ones. startProxy must pick the display and create the pipe
 * before the thread starts.
 */
#include "proxy.h"

#include "xserver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int tcpPortBase = 6000;
constexpr int displayAttempts = 20;
// The allowance that each held link's server-to-client direction gets on entering stalling mode.
constexpr long stallingCut = 33;

// Seconds on the monotonic clock, so due times do not move when the wall clock is changed.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Chunk {
    double due; // when it may be written on
    std::string bytes;
};

// One direction of a forwarded connection.
struct Direction {
    int from = -1, to = -1;
    std::deque<Chunk> queued;
    // -1 means no limit; 0 stops writing in this direction and keeps the queue, until a change of
    // mode sets it to 33 or -1.
    long allowance = -1; // bytes it may still write, when limited
};

struct Link {
    Direction up, down; // client to server, server to client
    // A silent link has no server socket: what the client sends is read and discarded, and nothing
    // is written either way.
    bool silent = false;
};

// What the test thread asks of the proxy's thread; `applied` catches up with `requested` once
// the thread has acted on it.
std::mutex lock;
std::condition_variable acted;
ProxyMode mode = ProxyMode::forwarding;
bool dropRequested = false, stopRequested = false;
// run sets applied to requested each time it takes the lock, so a waiter's ticket is met only
// after a pass that has seen its change.
unsigned long requested = 0, applied = 0;

// Nonblocking pipe used only to wake the worker's poll when a request is made.
int wakeRead = -1, wakeWrite = -1;
// The proxy's own display number; it listens on tcpPortBase + display, e.g. display 201 on port
// 6201.
int display = -1;
int serverDisplay = -1;
double delay = 0;
std::thread worker;

int listenOn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // SO_REUSEADDR lets the port be bound again right after an earlier listener on it was closed,
    // as after startProxy's probe or on leaving refusing mode.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectServer() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The server's local socket for its display, e.g. /tmp/.X11-unix/X200 for display 200.
    snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", serverDisplay);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // Connected in blocking mode, then made nonblocking so that readInto and writeDue never wait
    // on it.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Closing the two up descriptors closes every socket of the link, because down holds the same two
// in reverse; up.from at -1 marks the link for removal in run.
void closeLink(Link &link) {
    if (link.up.from >= 0)
        close(link.up.from);
    if (link.up.to >= 0)
        close(link.up.to);
    link.up.from = link.up.to = -1;
}

// Reads what is there into the queue, due after the delay; false at the end or on an error.
bool readInto(Direction &direction, bool keep) {
    char buffer[65536];
    // Reads until the socket is empty, because the sockets are nonblocking and poll reports
    // readiness only once.
    for (;;) {
        ssize_t count = read(direction.from, buffer, sizeof buffer);
        if (count > 0) {
            if (keep)
                direction.queued.push_back(
                    Chunk{nowSeconds() + delay, std::string(buffer, static_cast<size_t>(count))});
            continue;
        }
        // A count of 0 is the peer's end, and any error other than EAGAIN or EINTR is fatal; both
        // make the caller close the link.
        return count < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Writes what has come due; false on an error.
bool writeDue(Direction &direction, double now) {
    // Stops at the first chunk not yet due, so chunks are written in the order they were read.
    while (!direction.queued.empty() && direction.queued.front().due <= now &&
           direction.allowance != 0) {
        Chunk &chunk = direction.queued.front();
        size_t size = chunk.bytes.size();
        // With an allowance of 33 and a 100-byte chunk, only 33 bytes are written; the allowance
        // becomes 0 and the chunk keeps its last 67 bytes, which ends the loop.
        if (direction.allowance > 0)
            size = std::min(size, static_cast<size_t>(direction.allowance));
        ssize_t count = write(direction.to, chunk.bytes.data(), size);
        // A full socket (EAGAIN) leaves the rest queued for the retry that run schedules; any
        // other error closes the link.
        if (count < 0)
            return errno == EAGAIN || errno == EINTR;
        if (direction.allowance > 0)
            direction.allowance -= count;
        chunk.bytes.erase(0, static_cast<size_t>(count));
        if (chunk.bytes.empty())
            direction.queued.pop_front();
    }
    return true;
}

void run() {
    std::vector<Link> links;
    int listener = listenOn(tcpPortBase + display);
    ProxyMode current = ProxyMode::forwarding;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock);
            // Drops happen before polling, so the descriptors closed here never enter the poll
            // set.
            if (dropRequested) {
                for (Link &link : links)
                    closeLink(link);
                links.clear();
                dropRequested = false;
            }
            if (mode != current) {
                current = mode;
                for (Link &link : links)
                    link.down.allowance = current == ProxyMode::stalling ? stallingCut : -1;
                // Refusing closes the listening socket so that connections to the port are
                // refused; leaving refusing mode listens on the same port again.
                if (current == ProxyMode::refusing && listener >= 0) {
                    close(listener);
                    listener = -1;
                } else if (current != ProxyMode::refusing && listener < 0) {
                    listener = listenOn(tcpPortBase + display);
                }
            }
            bool stopping = stopRequested;
            // Acknowledges every request made so far, since each change was made under this lock
            // before its ticket was taken.
            applied = requested;
            acted.notify_all();
            if (stopping)
                break;
        }
        // Slot 0 is always the wake pipe and slot 1 the listener when there is one; the links
        // follow with two slots each.
        std::vector<pollfd> polled{{wakeRead, POLLIN, 0}};
        if (listener >= 0)
            polled.push_back({listener, POLLIN, 0});
        size_t firstLink = polled.size();
        double next = -1;
        for (Link &link : links) {
            for (Direction *direction : {&link.up, &link.down}) {
                // What a full socket left unwritten is tried again shortly; what may not be
                // written waits for a change of mode.
                if (!direction->queued.empty() && direction->allowance != 0) {
                    double due = std::max(direction->queued.front().due, nowSeconds() + 0.005);
                    next = next < 0 ? due : std::min(next, due);
                }
                // In a silent link down.from is -1, which poll ignores and reports no events for.
                polled.push_back({direction->from, POLLIN, 0});
            }
        }
        // Milliseconds until the earliest due chunk, never below 0; e.g. a chunk due 0.2 s from
        // now gives 200, and with nothing pending -1 waits for input or a wake.
        int timeout = next < 0 ? -1 : std::max(0, static_cast<int>((next - nowSeconds()) * 1000));
        // EINTR falls through to a normal pass; any other poll failure ends the thread.
        if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR)
            break;
        if ((polled[0].revents & POLLIN) != 0) {
            char drained[64];
            // Empties the pipe so that its readiness does not wake every later poll.
            while (read(wakeRead, drained, sizeof drained) > 0) {
            }
        }
        double now = nowSeconds();
        for (size_t index = 0; index < links.size(); ++index) {
            Link &link = links[index];
            bool alive = true;
            // Links are removed and added only after this loop, so index still matches the slots
            // filled before poll.
            short upEvents = polled[firstLink + 2 * index].revents;
            short downEvents = polled[firstLink + 2 * index + 1].revents;
            // POLLHUP and POLLERR also lead to a read, which returns the end or the error and so
            // closes the link.
            if ((upEvents & (POLLIN | POLLHUP | POLLERR)) != 0)
                alive = readInto(link.up, !link.silent);
            if (alive && !link.silent && (downEvents & (POLLIN | POLLHUP | POLLERR)) != 0)
                alive = readInto(link.down, true);
            // Writes are tried on every pass, not only on poll events, because chunks fall due on
            // the timer.
            if (alive && !link.silent)
                alive = writeDue(link.up, now) && writeDue(link.down, now);
            if (!alive)
                closeLink(link);
        }
        std::erase_if(links, [](const Link &link) { return link.up.from < 0; });
        if (listener >= 0 && (polled[1].revents & POLLIN) != 0) {
            for (;;) {
                int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0)
                    break;
                int on = 1;
                // Turns off Nagle's algorithm so that small X packets are not held back beyond the
                // set delay.
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                Link link;
                // A link accepted while silent stays silent after the mode changes, since this
                // flag is fixed here.
                link.silent = current == ProxyMode::silent;
                int server = link.silent ? -1 : connectServer();
                // When the server cannot be reached, the client is closed at once and sees a lost
                // connection.
                if (!link.silent && server < 0) {
                    close(client);
                    continue;
                }
                link.up = Direction{client, server, {}};
                link.down = Direction{server, client, {}};
                links.push_back(link);
            }
        }
    }
    for (Link &link : links)
        closeLink(link);
    if (listener >= 0)
        close(listener);
}

// Asks the proxy's thread and waits until it has acted.
void request(const std::function<void()> &change) {
    // Makes the change and takes its ticket under the lock that run reads the flags under, so the
    // pass that acknowledges the ticket has seen the change.
    std::unique_lock<std::mutex> hold(lock);
    change();
    unsigned long ticket = ++requested;
    char wake = 1;
    // The byte only wakes poll; if the pipe is full, a wake-up is already pending, so the result
    // does not matter.
    ssize_t written = write(wakeWrite, &wake, 1);
    (void)written;
    acted.wait(hold, [ticket] { return applied >= ticket; });
}

} // namespace

::testing::AssertionResult startProxy(int oneWayDelayMs) {
    // Stops any proxy already running, so each start begins in forwarding mode with a fresh
    // thread.
    stopProxy();
    serverDisplay = xServerDisplay();
    if (serverDisplay < 0)
        return ::testing::AssertionFailure() << "the proxy needs the private X server first";
    delay = oneWayDelayMs / 1000.0;
    mode = ProxyMode::forwarding;
    dropRequested = stopRequested = false;
    // The private servers take even display numbers; the odd one above is this process's own.
    display = -1;
    // Tries odd displays above the server's, e.g. server 200 gives 201, 203 and so on up to 239,
    // and takes the first whose port can be bound.
    for (int attempt = 0; attempt < displayAttempts && display < 0; ++attempt) {
        int candidate = serverDisplay + 1 + 2 * attempt;
        int fd = listenOn(tcpPortBase + candidate);
        if (fd >= 0) {
            // The probe socket is closed at once; run binds the port again, which SO_REUSEADDR
            // allows.
            close(fd);
            display = candidate;
        }
    }
    if (display < 0)
        return ::testing::AssertionFailure() << "no free TCP port for the proxy";
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return ::testing::AssertionFailure() << "pipe: " << strerror(errno);
    wakeRead = wake[0];
    wakeWrite = wake[1];
    worker = std::thread(run);
    // Waits for run's first pass, which opens the listener before it acknowledges.
    request([] {}); // listening once this returns
    return ::testing::AssertionSuccess();
}

void stopProxy() {
    if (!worker.joinable())
        return;
    // The stop is acknowledged just before run breaks out of its loop; join then waits for run to
    // close its links and listener.
    request([] { stopRequested = true; });
    worker.join();
    // The pipe is closed only after join, since the worker polls wakeRead until it returns.
    close(wakeRead);
    close(wakeWrite);
    wakeRead = wakeWrite = -1;
}

std::string proxyDisplay() {
    return "127.0.0.1:" + std::to_string(display);
}

void setProxyMode(ProxyMode newMode) {
    request([newMode] { mode = newMode; });
}

void dropProxyConnections() {
    request([] { dropRequested = true; });
}
