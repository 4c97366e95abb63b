// Reaching the X server named by DISPLAY, with a deadline whatever the server or its link does.
// XCB's connection set-up waits for the server's answer for as long as the socket stays open, so
// each attempt runs on a thread of its own over a socket opened here, and whoever waits for it can
// give it up at any time: shutting the socket's reading side makes every read the thread waits in
// fail at once, and the thread ends by itself.
#pragma once

#include "xconnection.h"

// Work an attempt does on its thread once the connection is open and XInput 2.2 is there, such as
// a tap's first requests. It may block: giving the attempt up makes its reads fail. It fills
// `context`, which its owner leaves alone until the attempt has ended.
using ConnectionSetUp = Reach (*)(Connection &connection, double deadline, void *context);

struct ConnectionAttempt;

// Starts reaching the server on a thread, to be done by the deadline. With `open` holding a
// connection, that one is taken over and only set up. NULL when no thread can be had.
ConnectionAttempt *startAttempt(double deadline, ConnectionSetUp setUp, void *context,
                                Connection *open);

// Readable once the attempt has finished; for a run loop to wait on.
int attemptDescriptor(const ConnectionAttempt *attempt);
double attemptDeadline(const ConnectionAttempt *attempt);

// True once the attempt has finished, with its outcome; it still has to be ended.
bool attemptFinished(ConnectionAttempt *attempt, Reach *reach);

// Ends the attempt and frees it: its outcome and, when answered, the connection. One still under
// way is given up (unanswered) without waiting for more than its thread's last steps.
Reach endAttempt(ConnectionAttempt *attempt, Connection *connection);

// An attempt waited for here, by the deadline.
Reach reachServer(Connection &connection, double deadline, ConnectionSetUp setUp, void *context);

// Attempt threads alive, abandoned ones still resolving a name included.
int attemptsRunning();
