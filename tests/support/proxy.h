// A loopback TCP proxy in front of the private X server, to make it a remote display: it listens
// on 127.0.0.1, port 6000 + a display number of its own, and forwards every connection to the
// server's socket with a one-way delay each way. It can drop every connection it holds, go silent
// (accept and never answer), refuse connections (stop listening) and go quiet in the middle of a
// packet, as a link or a far end may.
// One proxy at a time per test process; it runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>

enum class ProxyMode {
    forwarding,
    silent,   // accepts connections, reads and drops what they send, never answers
    refusing, // does not listen: a connection is refused
    // The connections held pass on to the client the first 33 bytes the server sends next, which
    // cut any packet longer than the 32 bytes of the shortest, and then nothing.
    stalling
};

// Starts the proxy in front of the private server (startXServer first), forwarding. Fails when no
// port can be had.
::testing::AssertionResult startProxy(int oneWayDelayMs);

// Stops it and closes everything it holds; does nothing when none runs.
void stopProxy();

// The display to give DISPLAY, "127.0.0.1:N".
std::string proxyDisplay();

// Each returns once the proxy has done it.
void setProxyMode(ProxyMode mode);
void dropProxyConnections();
