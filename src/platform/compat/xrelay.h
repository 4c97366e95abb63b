// Once XCB has read the start of a packet it waits for the rest with no deadline: a server stopped
// halfway through writing one, or a link that goes quiet in the middle of one, would hold the run
// loop for ever. So after the handshake XCB reads from one end of a socket pair instead of the
// server's socket, and the relay passes the server's bytes on to it a whole packet at a time, and
// XCB's requests on to the server as they come. Everything here is done without waiting.
#pragma once

#include <cstdint>

struct XRelay;

// `xcbWritten` is what XCB has written so far on its descriptor (xcb_total_written): the relay
// reads its end of the pair only when XCB has written more than it has taken.

// Puts a relay between XCB and the server while nothing is in flight, right after the handshake:
// XCB's descriptor then names its end of the pair. NULL, with the descriptor as it was, on failure.
XRelay *startRelay(int xcbDescriptor, uint64_t xcbWritten);

// After XCB has let its end go.
void endRelay(XRelay *relay);

// The server's socket: readable when there is something to pass on.
int relayServerDescriptor(const XRelay *relay);

// Moves what can move now: XCB's requests to the server, and whole packets to XCB once it has read
// those passed before. When the server's side ends or fails, XCB reads what came before and then
// finds the connection closed.
void pumpRelay(XRelay *relay, uint64_t xcbWritten);

// XCB's requests only.
void sendRelayRequests(XRelay *relay, uint64_t xcbWritten);

// xcb_poll_for_event has just returned nothing, and so read XCB's end: unless more was passed than
// one read of XCB's takes in, XCB has read all of it, which the relay otherwise asks the kernel.
void noteXcbReadAll(XRelay *relay);

// Whole packets that XCB has yet to read, passed on or not, or an end it has yet to find.
bool relayHoldsPackets(XRelay *relay);

// Requests the server has not taken yet.
bool relayHoldsRequests(const XRelay *relay);
