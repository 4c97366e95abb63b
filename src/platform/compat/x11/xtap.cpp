// The session tap's input from the X server named by DISPLAY: XInput 2 raw key and button events,
// which reach a client whichever window has the focus and whatever grabs are active, and the
// server's own state of keys and buttons.
#include "backend.h"
#include "xkeyboard.h"
#include "xreach.h"

#include <linux/input-event-codes.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double setupTime = 5.0;     // to connect when a tap is made or access is asked
constexpr double reconnectTime = 5.0; // for each attempt to connect again while the loop runs
constexpr double retryInterval = 1.0; // between attempts while the server is away
constexpr double queryTime = 0.02;    // for the state of a key or button
constexpr double requestRetry = 0.01; // while the server is slow to take the tap's requests
// After a server let a check or a tap's set-up run out of time, the access checks that follow at
// once give the same answer rather than wait as long again: asking for access checks up to three
// times in a row.
constexpr double silenceKept = 1.0;
constexpr int keycodeOffset = 8; // X keycodes are the kernel's codes plus 8

// What a tap learns from the server when it attaches: what is held at that moment, and the
// keyboard's modifiers as the keymap has them.
struct Snapshot {
    std::bitset<compatInputCodeLimit> held; // keys, by kernel code
    XKeyboard keyboard;
    std::bitset<256> buttons;
};

struct XTap : CompatSessionTap {
    CFMachPortRef port = nullptr;
    Connection connection; // xcb is nullptr while the server cannot be reached
    XKeyboard keyboard;    // the modifiers as the keymap has them
    // While away: the attempt under way to reach the server again, what it fills in, and how the
    // last one ended.
    ConnectionAttempt *attempt = nullptr;
    Snapshot snapshot;
    Reach lastReach = Reach::refused;
    double nextAttempt = 0;   // to connect again, while enabled and away
    std::bitset<256> buttons; // X buttons down, as `held` keeps the keys
    // Events taken from XCB and not yet handled, oldest first: to answer `pending`, and to answer
    // a state query without a round trip. Fixed, so that reading ahead allocates nothing.
    std::array<xcb_generic_event_t *, 64> unread{};
    size_t firstUnread = 0, unreadCount = 0;
    // False once the tap has taken all XCB had; a query over the connection, or a read-ahead that
    // did not fit, may leave events in XCB's queue or the relay's, where the descriptor no longer
    // shows them.
    bool xcbMayQueue = false;
};

// Every live tap, so that state queries can use a connection that is already open.
std::vector<XTap *> taps;

// A connection that an access check made, kept for the tap that usually follows, so that starting
// up costs the set-up's round trips once; and the display that last let a check run out of time.
struct AccessMemory {
    std::string display;
    Connection spare;
    std::string silentDisplay;
    double silentUntil = 0;
    ~AccessMemory() { closeConnection(spare); }
} accessMemory;

std::string currentDisplay() {
    const char *display = getenv("DISPLAY");
    return display != nullptr ? display : "";
}

// The spare connection when it is to this display and has not broken.
Connection takeSpare() {
    Connection spare = accessMemory.spare;
    accessMemory.spare = Connection{};
    if (spare.xcb != nullptr && accessMemory.display == currentDisplay()) {
        // Reads whatever came, without waiting, so that a server gone since shows.
        pumpConnection(spare);
        free(xcb_poll_for_event(spare.xcb));
        if (!xcb_connection_has_error(spare.xcb))
            return spare;
    }
    closeConnection(spare);
    return spare;
}

void keepSpare(Connection &connection) {
    closeConnection(accessMemory.spare);
    accessMemory.display = currentDisplay();
    accessMemory.spare = connection;
    connection = Connection{};
}

void noteReach(Reach reach) {
    accessMemory.silentUntil = 0;
    if (reach != Reach::unanswered)
        return;
    accessMemory.silentDisplay = currentDisplay();
    accessMemory.silentUntil = compatMonotonicNow() + silenceKept;
}

bool silentJustNow() {
    return compatMonotonicNow() < accessMemory.silentUntil &&
           accessMemory.silentDisplay == currentDisplay();
}

XTap *tapOf(CFMachPortRef port) {
    return static_cast<XTap *>(static_cast<CompatSessionTap *>(port->backend));
}

bool bitSet(const uint8_t *bits, size_t bytes, unsigned index) {
    return index / 8 < bytes && (bits[index / 8] & (1u << (index % 8))) != 0;
}

// What is held now and the keyboard's modifiers, then raw events from every master device on the
// root window. All go in one batch, so no event falls between the snapshot and the selection. Runs
// on the attempt's thread.
Reach takeSnapshot(Connection &connection, double deadline, void *context) {
    auto *snapshot = static_cast<Snapshot *>(context);
    xcb_connection_t *xcb = connection.xcb;
    auto keymap = xcb_query_keymap(xcb);
    auto pointer = xcb_input_xi_query_pointer(xcb, connection.root, connection.pointer);
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                    XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                    XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
    auto select = xcb_input_xi_select_events_checked(xcb, connection.root, 1, &selection.head);
    XKeyboardRequests keyboard = requestXKeyboard(xcb);
    Reach reach = syncWithin(connection, deadline);
    if (reach != Reach::answered)
        return reach;
    xcb_generic_error_t *error = xcb_request_check(xcb, select);
    xcb_query_keymap_reply_t *keys = xcb_query_keymap_reply(xcb, keymap, nullptr);
    xcb_input_xi_query_pointer_reply_t *modifiers =
        xcb_input_xi_query_pointer_reply(xcb, pointer, nullptr);
    if (error == nullptr && keys != nullptr && modifiers != nullptr &&
        takeXKeyboard(xcb, keyboard, &snapshot->keyboard)) {
        snapshot->held.reset();
        for (unsigned keycode = keycodeOffset; keycode < 256; ++keycode) {
            if (bitSet(keys->keys, sizeof keys->keys, keycode))
                snapshot->held[keycode - keycodeOffset] = true;
        }
        auto *buttons =
            reinterpret_cast<const uint8_t *>(xcb_input_xi_query_pointer_buttons(modifiers));
        auto bytes = static_cast<size_t>(xcb_input_xi_query_pointer_buttons_length(modifiers)) *
                     sizeof(uint32_t);
        snapshot->buttons.reset();
        for (unsigned button = 1; button < snapshot->buttons.size(); ++button)
            snapshot->buttons[button] = bitSet(buttons, bytes, button);
    } else {
        reach = Reach::refused;
    }
    free(error);
    free(keys);
    free(modifiers);
    return reach;
}

void attachTap(XTap *tap, Connection &connection) {
    tap->held = tap->snapshot.held;
    tap->keyboard = tap->snapshot.keyboard;
    tap->modifiers = xKeyboardFlags(tap->keyboard);
    tap->buttons = tap->snapshot.buttons;
    tap->connection = connection;
    connection = Connection{};
    tap->xcbMayQueue = true; // events may have come in ahead of the replies
}

// Starts an attempt to reach the server again, which the run loop waits for and ends. An earlier
// one given up while it looked a name up may still be running; then this waits its turn.
void reconnectTap(XTap *tap) {
    if (attemptsRunning() == 0) {
        tap->attempt = startAttempt(compatMonotonicNow() + reconnectTime, takeSnapshot,
                                    &tap->snapshot, nullptr);
    }
    if (tap->attempt == nullptr)
        tap->nextAttempt = compatMonotonicNow() + retryInterval;
}

// Takes the outcome of the attempt under way once it has one or its time is up.
void settleAttempt(XTap *tap) {
    Reach reach = Reach::unanswered;
    if (!attemptFinished(tap->attempt, &reach) &&
        compatMonotonicNow() < attemptDeadline(tap->attempt))
        return;
    Connection connection;
    reach = endAttempt(tap->attempt, &connection);
    compatDescriptorClosed();
    tap->attempt = nullptr;
    tap->lastReach = reach;
    if (reach == Reach::answered)
        attachTap(tap, connection);
    else
        tap->nextAttempt = compatMonotonicNow() + retryInterval;
}

// The unread event `index` places after the oldest.
xcb_generic_event_t *&unreadAt(XTap *tap, size_t index) {
    return tap->unread[(tap->firstUnread + index) % tap->unread.size()];
}

xcb_generic_event_t *takeUnread(XTap *tap) {
    if (tap->unreadCount == 0)
        return nullptr;
    xcb_generic_event_t *event = unreadAt(tap, 0);
    tap->firstUnread = (tap->firstUnread + 1) % tap->unread.size();
    --tap->unreadCount;
    return event;
}

// XCB's next queued event; none, without asking it, when nothing was passed to it since it last
// had none.
xcb_generic_event_t *queuedInXcb(Connection &connection) {
    if (!relayXcbMayHold(connection.relay))
        return nullptr;
    xcb_generic_event_t *event = xcb_poll_for_queued_event(connection.xcb);
    if (event == nullptr && relayPassedAllRead(connection.relay))
        noteXcbEmpty(connection.relay);
    return event;
}

// The next event the relay or XCB holds already.
xcb_generic_event_t *queuedEvent(XTap *tap) {
    if (xcb_generic_event_t *event = takeRelayEvent(tap->connection.relay))
        return event;
    return queuedInXcb(tap->connection);
}

// The next event the relay or XCB has, or XCB can read without waiting: the relay's hold the
// server's events, XCB's the errors of requests that have no reply. Once XCB has read all the
// relay passed, a read that would find nothing is spared.
xcb_generic_event_t *nextEvent(XTap *tap) {
    Connection &connection = tap->connection;
    if (xcb_generic_event_t *event = takeRelayEvent(connection.relay))
        return event;
    if (relayPassedAllRead(connection.relay))
        return queuedInXcb(connection);
    return xcb_poll_for_event(connection.xcb);
}

// Moves the events the relay and XCB have, or can read without waiting, behind the tap's unread
// events; true when all of them fit. Reads the socket only when `fromSocket`.
bool readAhead(XTap *tap, bool fromSocket) {
    if (fromSocket)
        pumpConnection(tap->connection);
    while (tap->unreadCount < tap->unread.size()) {
        xcb_generic_event_t *event = fromSocket ? nextEvent(tap) : queuedEvent(tap);
        if (event == nullptr) {
            tap->xcbMayQueue = false;
            return true;
        }
        unreadAt(tap, tap->unreadCount++) = event;
    }
    tap->xcbMayQueue = true;
    return false;
}

void detachTap(XTap *tap) {
    while (tap->unreadCount > 0)
        dropRelayEvent(tap->connection.relay, takeUnread(tap));
    closeConnection(tap->connection);
    compatDescriptorClosed();
}

// X numbers the left, middle and right buttons 1 to 3, the wheel 4 to 7, and the other buttons
// from 8 in the kernel's order from BTN_SIDE (8 back, 9 forward).
int kernelButtonOf(unsigned xButton) {
    static constexpr int firstThree[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
    if (xButton >= 1 && xButton <= 3)
        return firstThree[xButton - 1];
    if (xButton >= 8 && xButton <= 12)
        return BTN_SIDE + static_cast<int>(xButton - 8);
    return -1;
}

unsigned xButtonOf(int kernelButton) {
    for (unsigned xButton = 1; xButton <= 12; ++xButton) {
        if (kernelButtonOf(xButton) == kernelButton)
            return xButton;
    }
    return 0;
}

// A raw key or button event from the tap's selection: its X keycode or button, and whether it
// went down.
bool readRaw(const XTap *tap, const xcb_generic_event_t *event, bool *key, unsigned *code,
             bool *pressed) {
    if ((event->response_type & 0x7F) != XCB_GE_GENERIC)
        return false;
    auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(event);
    if (generic->extension != tap->connection.inputOpcode)
        return false;
    // Raw key and button events share one layout.
    auto *raw = reinterpret_cast<const xcb_input_raw_key_press_event_t *>(event);
    switch (generic->event_type) {
    case XCB_INPUT_RAW_KEY_PRESS:
    case XCB_INPUT_RAW_KEY_RELEASE:
        *key = true;
        break;
    case XCB_INPUT_RAW_BUTTON_PRESS:
    case XCB_INPUT_RAW_BUTTON_RELEASE:
        *key = false;
        break;
    default:
        return false;
    }
    *code = raw->detail;
    *pressed = generic->event_type == XCB_INPUT_RAW_KEY_PRESS ||
               generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS;
    return true;
}

// The server reports a key before the change of state that the key makes. A modifier key's
// change of flags carries the flags after it, so the state notification that the key sent right
// behind it, when it has come already, is taken in first; taking it again in its turn changes
// nothing. A key that changed nothing sent none: the next key's must not be taken for it.
void takeOwnStateChange(XTap *tap, unsigned keycode, bool pressed) {
    readAhead(tap, true);
    for (size_t index = 0; index < tap->unreadCount; ++index) {
        const xcb_generic_event_t *event = unreadAt(tap, index);
        bool isKey = false, statePressed = false, rawPressed = false;
        unsigned code = 0;
        if (readRaw(tap, event, &isKey, &code, &rawPressed))
            return;
        int stateKey = xKeyboardStateKey(tap->keyboard, event, &statePressed);
        if (stateKey < 0)
            continue;
        if (static_cast<unsigned>(stateKey) == keycode && statePressed == pressed) {
            followXKeyboard(tap->connection.xcb, &tap->keyboard, event);
            tap->modifiers = xKeyboardFlags(tap->keyboard);
        }
        return;
    }
}

void handleEvent(XTap *tap, const xcb_generic_event_t *event) {
    // The keyboard's events are the core protocol's and XKB's; the bindings may come in with any
    // event while they are read.
    bool reading = tap->keyboard.reading;
    if ((reading || (event->response_type & 0x7F) != XCB_GE_GENERIC) &&
        followXKeyboard(tap->connection.xcb, &tap->keyboard, event)) {
        tap->modifiers = xKeyboardFlags(tap->keyboard);
        return;
    }
    if (reading)
        tap->modifiers = xKeyboardFlags(tap->keyboard);
    bool key = false, pressed = false;
    unsigned code = 0;
    if (!readRaw(tap, event, &key, &code, &pressed))
        return;
    if (key) {
        int inputCode = static_cast<int>(code) - keycodeOffset;
        if (inputCode < 0 || inputCode >= compatInputCodeLimit)
            return;
        if (compatIsModifierPosition(inputCode))
            takeOwnStateChange(tap, code, pressed);
        bool repeat = pressed && tap->held[inputCode];
        tap->held[inputCode] = pressed;
        compatReportKey(tap, inputCode, pressed, repeat);
        return;
    }
    if (code < tap->buttons.size())
        tap->buttons[code] = pressed;
    int kernelButton = kernelButtonOf(code);
    if (kernelButton >= 0)
        compatReportButton(tap, kernelButton, pressed);
}

// Every event there is, or can be read without waiting; then the requests the events called for
// (a keymap's bindings read again), and those the server did not take before. Requests made
// elsewhere were sent by whoever made them, so a drain reads only the server's side first and,
// with nothing to send, asks XCB nothing.
void drainEvents(XTap *tap) {
    receiveRelay(tap->connection.relay);
    unsigned reads = tap->keyboard.reads;
    for (;;) {
        xcb_generic_event_t *event = takeUnread(tap);
        if (event == nullptr)
            event = nextEvent(tap);
        if (event == nullptr)
            break;
        handleEvent(tap, event);
        dropRelayEvent(tap->connection.relay, event);
    }
    tap->xcbMayQueue = false;
    if (tap->keyboard.reads != reads || relayHoldsRequests(tap->connection.relay))
        flushConnection(tap->connection);
}

int tapDescriptor(CFMachPortRef port) {
    XTap *tap = tapOf(port);
    if (tap->connection.xcb != nullptr)
        return connectionDescriptor(tap->connection);
    return tap->attempt != nullptr ? attemptDescriptor(tap->attempt) : -1;
}

// A state query may have read events into XCB's queue or the tap's, and the relay may hold packets
// for XCB, where the descriptor does not show them.
bool tapPending(CFMachPortRef port) {
    XTap *tap = tapOf(port);
    xcb_connection_t *xcb = tap->connection.xcb;
    if (xcb == nullptr)
        return false;
    if (xcb_connection_has_error(xcb) || relayHoldsPackets(tap->connection.relay))
        return true;
    if (tap->unreadCount == 0 && tap->xcbMayQueue)
        readAhead(tap, false);
    return tap->unreadCount > 0;
}

double tapWakeAt(CFMachPortRef port) {
    XTap *tap = tapOf(port);
    if (tap->attempt != nullptr)
        return attemptDeadline(tap->attempt);
    if (relayHoldsRequests(tap->connection.relay))
        return compatMonotonicNow() + requestRetry;
    if (tap->connection.xcb != nullptr || !tap->enabled)
        return 0;
    return std::max(tap->nextAttempt, 1e-9);
}

void serveTap(CFMachPortRef port) {
    XTap *tap = tapOf(port);
    if (tap->attempt != nullptr) {
        settleAttempt(tap);
        return;
    }
    xcb_connection_t *xcb = tap->connection.xcb;
    if (xcb == nullptr) {
        if (tap->enabled && compatMonotonicNow() >= tap->nextAttempt)
            reconnectTap(tap);
        return;
    }
    drainEvents(tap);
    if (xcb_connection_has_error(xcb)) {
        detachTap(tap);
        tap->lastReach = Reach::refused;
        tap->nextAttempt = 0;
        compatReportLostInput(tap); // its callback may enable the tap, and so connect, again
    }
}

void closeTap(CFMachPortRef port) {
    XTap *tap = tapOf(port);
    if (tap->attempt != nullptr)
        endAttempt(tap->attempt, nullptr);
    detachTap(tap);
    taps.erase(std::remove(taps.begin(), taps.end(), tap), taps.end());
    delete tap;
}

const CompatPortOps tapOps = {tapDescriptor, tapPending, tapWakeAt, serveTap, closeTap};

// Disabling drops whatever the tap has not delivered yet; enabling delivers only what the
// server sends after it, so it first reads (without delivering) all that was sent before. In
// between the tap keeps reading, and so keeps track of what is held. While the server is away,
// enabling tries it at once.
void enableTap(CompatSessionTap *session, bool enable) {
    auto *tap = static_cast<XTap *>(session);
    xcb_connection_t *xcb = tap->connection.xcb;
    if (xcb != nullptr && enable != tap->enabled) {
        tap->enabled = false;
        if (enable)
            syncWithin(tap->connection, compatMonotonicNow() + queryTime);
        drainEvents(tap);
    }
    tap->enabled = enable;
    if (enable && tap->connection.xcb == nullptr && tap->attempt == nullptr)
        reconnectTap(tap);
}

// A tap with a working connection, whose answers come after every event it has read.
XTap *attachedTap() {
    for (XTap *tap : taps) {
        if (tap->connection.xcb != nullptr && !xcb_connection_has_error(tap->connection.xcb))
            return tap;
    }
    return nullptr;
}

// What the tap has handled, and then the events it has read but not yet handled, are the
// server's state as far as the server has told it: the answer needs no round trip, allocates
// nothing and cannot be held up by a stalled server, whose unsent release leaves the key down here
// too. Only when more is unread than the tap can hold does the server have to answer.
bool askTap(bool key, unsigned code, bool *down) {
    XTap *tap = attachedTap();
    if (tap == nullptr || !readAhead(tap, true) || xcb_connection_has_error(tap->connection.xcb))
        return false;
    bool state = false;
    if (key)
        state = code >= keycodeOffset && tap->held[code - keycodeOffset];
    else
        state = code < tap->buttons.size() && tap->buttons[code];
    for (size_t index = 0; index < tap->unreadCount; ++index) {
        const xcb_generic_event_t *event = unreadAt(tap, index);
        bool isKey = false, pressed = false;
        unsigned changed = 0;
        if (readRaw(tap, event, &isKey, &changed, &pressed) && isKey == key && changed == code)
            state = pressed;
    }
    *down = state;
    return true;
}

// While a tap is away from its server it answers from how reaching the server went: a server that
// is there but silent may still hold the key, one that is gone holds nothing.
bool awayDown(XTap *tap) {
    Reach reach = tap->lastReach;
    if (tap->attempt != nullptr && !attemptFinished(tap->attempt, &reach))
        return true;
    return reach == Reach::unanswered;
}

// True while the key (X keycode) or button (X number) is down. Unless the tap can answer, the
// server gets queryTime to; silence counts as down, so that a stalled server invents no release.
// While an earlier question is still unanswered, none is added.
bool askDown(bool key, unsigned code) {
    bool known = false;
    if (askTap(key, code, &known))
        return known;
    Connection own;
    Connection *connection = &own;
    if (XTap *tap = attachedTap()) {
        tap->xcbMayQueue = true;
        connection = &tap->connection;
    } else if (!taps.empty()) {
        return awayDown(taps.front());
    } else {
        Reach reach = reachServer(own, compatMonotonicNow() + queryTime, nullptr, nullptr);
        if (reach != Reach::answered)
            return reach == Reach::unanswered;
    }
    xcb_connection_t *xcb = connection->xcb;
    bool down = true;
    if (connection->awaiting) {
        pumpConnection(*connection);
        void *late = nullptr;
        xcb_generic_error_t *error = nullptr;
        if (xcb_poll_for_reply(xcb, connection->awaited, &late, &error) == 0)
            return true;
        free(late);
        free(error);
        connection->awaiting = false;
    }
    unsigned sequence =
        key ? xcb_query_keymap(xcb).sequence
            : xcb_input_xi_query_pointer(xcb, connection->root, connection->pointer).sequence;
    void *reply = nullptr;
    Reach reach = awaitReply(*connection, sequence, compatMonotonicNow() + queryTime, &reply);
    if (reach == Reach::unanswered) {
        connection->awaiting = true;
        connection->awaited = sequence;
    } else if (reply == nullptr) {
        down = false;
    } else if (key) {
        auto *keys = static_cast<xcb_query_keymap_reply_t *>(reply);
        down = bitSet(keys->keys, sizeof keys->keys, code);
    } else {
        auto *buttons = static_cast<xcb_input_xi_query_pointer_reply_t *>(reply);
        auto length = static_cast<size_t>(xcb_input_xi_query_pointer_buttons_length(buttons));
        down =
            bitSet(reinterpret_cast<const uint8_t *>(xcb_input_xi_query_pointer_buttons(buttons)),
                   length * sizeof(uint32_t), code);
    }
    free(reply);
    if (connection == &own)
        closeConnection(own);
    return down;
}

// Under Wayland an X client (through Xwayland) sees only the input of its own windows, so there
// the X server is no view of the session's input.
bool xSuits() {
    const char *wayland = getenv("WAYLAND_DISPLAY");
    const char *display = getenv("DISPLAY");
    return (wayland == nullptr || wayland[0] == '\0') && display != nullptr && display[0] != '\0';
}

// The connection made here is kept for a tap made next, or for the next check.
bool xListenAccess() {
    Connection connection = takeSpare();
    if (connection.xcb == nullptr) {
        if (silentJustNow())
            return false;
        Reach reach = reachServer(connection, compatMonotonicNow() + setupTime, nullptr, nullptr);
        noteReach(reach);
        if (reach != Reach::answered)
            return false;
    }
    keepSpare(connection);
    return true;
}

CFMachPortRef createXTap(CGEventMask mask, CGEventTapCallBack callback, void *userInfo) {
    Connection connection = takeSpare();
    auto *tap = new XTap;
    compatInitSessionTap(tap, &compatXBackend, mask, callback, userInfo);
    Reach reach =
        reachServer(connection, compatMonotonicNow() + setupTime, takeSnapshot, &tap->snapshot);
    noteReach(reach);
    if (reach != Reach::answered) {
        delete tap;
        return nullptr;
    }
    attachTap(tap, connection);
    tap->port = compatCreateMachPort(&tapOps, static_cast<CompatSessionTap *>(tap));
    taps.push_back(tap);
    return tap->port;
}

bool xKeyDown(int inputCode) {
    int keycode = inputCode + keycodeOffset;
    return keycode < 256 && askDown(true, static_cast<unsigned>(keycode));
}

bool xButtonDown(int kernelButton) {
    unsigned xButton = xButtonOf(kernelButton);
    return xButton != 0 && askDown(false, xButton);
}

} // namespace

const CompatBackend compatXBackend = {xSuits,    xListenAccess, createXTap,
                                      enableTap, xKeyDown,      xButtonDown};
