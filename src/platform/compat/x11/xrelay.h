// Once XCB has read the start of a packet it waits for the rest with no deadline: a server stopped
// halfway through writing one, or a link that goes quiet in the middle of one, would hold the run
// loop for ever. So after the handshake XCB reads from one end of a socket pair instead of the
// server's socket, and the relay reads the server's socket and hands out what it sends a whole
// packet at a time: replies and errors to XCB through the pair, events straight to whoever takes
// them, in XCB's layout. XCB's requests go on to the server as they come. Everything here is done
// without waiting.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>

struct XRelay;

// How the relay learns what XCB has written and read on its descriptor so far (xcb_total_written,
// xcb_total_read). It reads its end of the pair only when XCB has written more than it has taken;
// and XCB's count of what it read tells, without asking the kernel, when it has read all that was
// passed (the count leaves out the rest of a packet longer than XCB's queue, and then the kernel
// is asked). Each answer takes XCB's lock, so the relay asks only when it matters: what XCB wrote
// when requests are to be passed on, what it read while something passed to it may be unread.
struct XcbCounter {
    uint64_t (*written)(void *context);
    uint64_t (*read)(void *context);
    void *context;
};

// Puts a relay between XCB and the server while nothing is in flight, right after the handshake:
// XCB's descriptor then names its end of the pair. NULL, with the descriptor as it was, on failure.
XRelay *startRelay(int xcbDescriptor, XcbCounter counter);

// After XCB has let its end go.
void endRelay(XRelay *relay);

// The server's socket: readable when there is something to pass on.
int relayServerDescriptor(const XRelay *relay);

// Moves what can move now: XCB's requests to the server, events to the relay's queue, and
// replies and errors to XCB once it has read those passed before. When the server's side ends or
// fails, XCB reads what came before and then finds the connection closed.
void pumpRelay(XRelay *relay);

// What the server sent only.
void receiveRelay(XRelay *relay);

// XCB's requests only.
void sendRelayRequests(XRelay *relay);

// The oldest event the server sent that has not been taken, in the layout xcb_poll_for_event gives
// one, to be given back with dropRelayEvent; NULL when there is none.
xcb_generic_event_t *takeRelayEvent(XRelay *relay);

// Gives back an event taken from the relay, or frees one that XCB gave. With no relay, frees it.
void dropRelayEvent(XRelay *relay, xcb_generic_event_t *event);

// XCB has read all that was passed, by its own count: what it has not handled is in its own
// queue, and a read would find nothing. False when its count falls short, and while XCB has yet to
// find the end.
bool relayPassedAllRead(XRelay *relay);

// Whether XCB may hold something not yet taken from it: false once it was found with nothing (it
// had read all that was passed, and its queue was empty; noteXcbEmpty) and nothing was passed
// since, which spares asking it, and its lock, for every event.
bool relayXcbMayHold(const XRelay *relay);
void noteXcbEmpty(XRelay *relay);

// Events not yet taken, whole packets XCB has yet to read, passed on or not, or an end it has yet
// to find.
bool relayHoldsPackets(XRelay *relay);

// Something waits that a pump would hand out now.
bool relayCanPass(XRelay *relay);

// Requests the server has not taken yet.
bool relayHoldsRequests(const XRelay *relay);
