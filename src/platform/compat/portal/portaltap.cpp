// The session tap's input from the desktop's global-shortcuts portal, for Wayland sessions where
// the kernel's event devices cannot be read. The portal shows no input at all: the tap binds the
// one selected key as a shortcut, and the compositor says when it goes down (Activated, again
// while held as it repeats) and up (Deactivated). The compositor then keeps that key from other
// applications while the tap lives. sd-bus serves the session bus: it has no thread or main loop
// of its own, so the bus connection's descriptor and timeout go straight into the run loop.
#include "sessionbus.h"

#include "backend.h"
#include "selection.h"
#include "xkbcommoncalls.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char portalName[] = "org.freedesktop.portal.Desktop";
constexpr char portalPath[] = "/org/freedesktop/portal/desktop";
constexpr char shortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char requestInterface[] = "org.freedesktop.portal.Request";
constexpr char sessionInterface[] = "org.freedesktop.portal.Session";
constexpr char registryInterface[] = "org.freedesktop.host.portal.Registry";
// The id of the package's desktop entry, which names the helper in the desktop's dialogs and
// shortcut settings when the host's own scope gives none.
constexpr char packageAppId[] = HOLD_APP_ID;
constexpr double setUpTime = 5.0;     // to reach the bus and ask to bind; a person's answer waits
constexpr double reconnectTime = 1.0; // between attempts to reach a lost bus, or to bind again
constexpr double reachTime = 0.5;     // for each attempt to reach the bus while the loop runs
// A bus that stayed silent until the set-up's deadline is taken as silent for a while, so that
// checks made at once give the same answer rather than wait as long again: asking for access
// checks up to three times in a row.
constexpr double silenceKept = 1.0;
constexpr double writeRetryTime = 0.01; // between tries to write what the bus would not take

// Binding goes registering (an app id), creating (the session), binding (the shortcut, which a
// person may have to confirm), and ends bound or refused.
enum class Stage { idle, registering, creating, binding, bound, refused };

struct PortalTap : CompatSessionTap {
    CFMachPortRef port = nullptr;
    sd_bus *bus = nullptr;
    Stage stage = Stage::idle;
    int code = 0;
    char trigger[64] = {};
    char token[64] = {};
    char session[256] = {};
    int requests = 0;               // requests made, which names each one's handle
    sd_bus_slot *request = nullptr; // the pending request's Response, and its call
    sd_bus_slot *call = nullptr;
    char requestPath[256] = {}; // the pending request's object
    double nextAttempt = 0;     // when to reach the bus, or bind, again after losing them
    bool declined = false;      // a person refused the shortcut: not asked again by this portal
};

std::vector<PortalTap *> taps;

PortalTap *tapOf(CFMachPortRef port) {
    return static_cast<PortalTap *>(static_cast<CompatSessionTap *>(port->backend));
}

double monotonicSeconds(uint64_t microseconds) {
    return static_cast<double>(microseconds) / 1e6;
}

// The key as the shortcuts' notation writes it: the name of the symbol a US layout gives it
// (a, 1, grave, space, F9, Return, ...). False for a key that has none.
bool writeTrigger(int code, char *trigger, size_t size) {
    const XkbCalls *xkb = loadXkbCommon();
    if (xkb == nullptr)
        return false;
    xkb_context *context = xkb->context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (context == nullptr)
        return false;
    xkb_rule_names names{};
    names.layout = "us";
    xkb_keymap *keymap = xkb->keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    bool written = false;
    if (keymap != nullptr) {
        const xkb_keysym_t *symbols = nullptr;
        if (xkb->keymap_key_get_syms_by_level(keymap, code + 8, 0, 0, &symbols) > 0) {
            written = xkb->keysym_get_name(symbols[0], trigger, size) > 0;
        }
        xkb->keymap_unref(keymap);
    }
    xkb->context_unref(context);
    return written;
}

// The session's token, which is the shortcut's id too: the trigger, in the letters, digits and
// underscores a token may have. A desktop keeps an app's shortcuts by id, so each key has its own.
void writeToken(const char *trigger, char *token, size_t size) {
    int length = snprintf(token, size, "hold_listener_%s", trigger);
    for (int i = 0; i < length && static_cast<size_t>(i) < size; ++i) {
        char c = token[i];
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!allowed)
            token[i] = '_';
    }
}

double silentUntil = 0; // the bus was silent when last asked, until then

// Whether the wait that ends now ran to its deadline.
void noteSilence(double deadline) {
    double now = compatMonotonicNow();
    silentUntil = now >= deadline ? now + silenceKept : 0;
}

// The portal offers global shortcuts when it answers for their interface.
bool askOffered() {
    if (compatMonotonicNow() < silentUntil)
        return false;
    double deadline = compatMonotonicNow() + setUpTime;
    sd_bus *bus = reachBus(deadline);
    if (bus == nullptr) {
        noteSilence(deadline);
        return false;
    }
    // The answer within what is left of the set-up's time.
    double left = deadline - compatMonotonicNow();
    sd.set_method_call_timeout(bus, static_cast<uint64_t>(std::max(left, 0.001) * 1e6));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t version = 0;
    int got = sd.get_property_trivial(bus, portalName, portalPath, shortcutsInterface, "version",
                                      &error, 'u', &version);
    sd.error_free(&error);
    closeBus(bus);
    noteSilence(got < 0 ? deadline : HUGE_VAL);
    return got >= 0 && version >= 1;
}

void dropRequest(PortalTap *tap) {
    tap->request = sd.slot_unref(tap->request);
    tap->call = sd.slot_unref(tap->call);
}

// The key is no longer seen: the tap closes what it held and the program hears it once.
void loseInput(PortalTap *tap) {
    dropRequest(tap);
    tap->stage = Stage::idle;
    tap->session[0] = '\0';
    compatReportLostInput(tap);
}

int answerCall(sd_bus_message *reply, void *data, sd_bus_error *) {
    auto *tap = static_cast<PortalTap *>(data);
    if (sd.message_is_method_error(reply, nullptr)) {
        dropRequest(tap);
        tap->stage = Stage::refused;
    }
    return 0;
}

// One shortcut, the selected key: (id, {description, preferred_trigger}).
int appendShortcuts(sd_bus_message *message, const PortalTap *tap) {
    int r = sd.message_open_container(message, 'a', "(sa{sv})");
    if (r >= 0)
        r = sd.message_open_container(message, 'r', "sa{sv}");
    if (r >= 0)
        r = sd.message_append(message, "s", tap->token);
    char description[96];
    snprintf(description, sizeof description, "Hold %s", tap->trigger);
    if (r >= 0)
        r = sd.message_append(message, "a{sv}", 2, "description", "s", description,
                              "preferred_trigger", "s", tap->trigger);
    if (r >= 0)
        r = sd.message_close_container(message);
    if (r >= 0)
        r = sd.message_close_container(message);
    return r;
}

int answerRequest(sd_bus_message *signal, void *data, sd_bus_error *);

// Calls a method of the portal that answers through a request object, listening for its
// Response first. The handle token names the request's path.
bool startRequest(PortalTap *tap, const char *method, const char *session) {
    dropRequest(tap);
    const char *unique = nullptr;
    if (sd.get_unique_name(tap->bus, &unique) < 0)
        return false;
    char sender[128];
    snprintf(sender, sizeof sender, "%s", unique + (unique[0] == ':' ? 1 : 0));
    std::replace(sender, sender + strlen(sender), '.', '_');
    char handle[32];
    snprintf(handle, sizeof handle, "hold_%d", ++tap->requests);
    snprintf(tap->requestPath, sizeof tap->requestPath, "%s/request/%s/%s", portalPath, sender,
             handle);
    if (sd.match_signal_async(tap->bus, &tap->request, portalName, tap->requestPath,
                              requestInterface, "Response", answerRequest, nullptr, tap) < 0)
        return false;
    sd_bus_message *message = nullptr;
    int r = sd.message_new_method_call(tap->bus, &message, portalName, portalPath,
                                       shortcutsInterface, method);
    if (r >= 0 && session != nullptr)
        r = sd.message_append(message, "o", session);
    if (r >= 0 && session != nullptr) {
        r = appendShortcuts(message, tap);
        if (r >= 0)
            r = sd.message_append(message, "s", "");
    }
    if (r >= 0)
        r = sd.message_open_container(message, 'a', "{sv}");
    if (r >= 0)
        r = sd.message_append(message, "{sv}", "handle_token", "s", handle);
    // The shortcut is named when the session is made too: portals from 1.18 on drop that, but
    // KDE 5.27 (with the portal of its time) binds only what it was given there.
    if (r >= 0 && session == nullptr) {
        r = sd.message_append(message, "{sv}", "session_handle_token", "s", tap->token);
        if (r >= 0)
            r = sd.message_open_container(message, 'e', "sv");
        if (r >= 0)
            r = sd.message_append(message, "s", "shortcuts");
        if (r >= 0)
            r = sd.message_open_container(message, 'v', "a(sa{sv})");
        if (r >= 0)
            r = appendShortcuts(message, tap);
        if (r >= 0)
            r = sd.message_close_container(message);
        if (r >= 0)
            r = sd.message_close_container(message);
    }
    if (r >= 0)
        r = sd.message_close_container(message);
    if (r >= 0)
        r = sd.call_async(tap->bus, &tap->call, message, answerCall, tap, callMicroseconds);
    sd.message_unref(message);
    return r >= 0;
}

// Asks the portal, with no answer awaited, to close an object of its own: a request whose
// dialog may still be open, or the session.
void closePortalObject(PortalTap *tap, const char *path, const char *interface) {
    sd_bus_message *message = nullptr;
    if (sd.message_new_method_call(tap->bus, &message, portalName, path, interface, "Close") >= 0)
        sd.call_async(tap->bus, nullptr, message, nullptr, nullptr, callMicroseconds);
    sd.message_unref(message);
}

// The trigger the desktop gave the shortcut, from BindShortcuts' results; empty when it bound
// none (the key is another session's).
bool readBoundTrigger(sd_bus_message *results, const char *shortcut, bool *bound) {
    // results: a{sv}, with "shortcuts" a(sa{sv}) whose dictionaries hold "trigger_description".
    *bound = false;
    if (sd.message_enter_container(results, 'a', "{sv}") < 0)
        return false;
    while (sd.message_enter_container(results, 'e', "sv") > 0) {
        const char *key = nullptr;
        sd.message_read(results, "s", &key);
        if (strcmp(key, "shortcuts") != 0) {
            sd.message_skip(results, "v");
        } else if (sd.message_enter_container(results, 'v', "a(sa{sv})") >= 0) {
            sd.message_enter_container(results, 'a', "(sa{sv})");
            while (sd.message_enter_container(results, 'r', "sa{sv}") > 0) {
                const char *id = nullptr;
                sd.message_read(results, "s", &id);
                sd.message_enter_container(results, 'a', "{sv}");
                while (sd.message_enter_container(results, 'e', "sv") > 0) {
                    const char *name = nullptr;
                    sd.message_read(results, "s", &name);
                    const char *trigger = nullptr;
                    if (strcmp(name, "trigger_description") == 0 &&
                        sd.message_read(results, "v", "s", &trigger) >= 0) {
                        if (strcmp(id, shortcut) == 0 && trigger != nullptr && trigger[0])
                            *bound = true;
                    } else {
                        sd.message_skip(results, "v");
                    }
                    sd.message_exit_container(results);
                }
                sd.message_exit_container(results);
                sd.message_exit_container(results);
            }
            sd.message_exit_container(results);
            sd.message_exit_container(results);
        }
        sd.message_exit_container(results);
    }
    return true;
}

bool readSessionHandle(sd_bus_message *results, char *session, size_t size) {
    if (sd.message_enter_container(results, 'a', "{sv}") < 0)
        return false;
    bool found = false;
    while (sd.message_enter_container(results, 'e', "sv") > 0) {
        const char *key = nullptr;
        sd.message_read(results, "s", &key);
        const char *handle = nullptr;
        if (strcmp(key, "session_handle") == 0 &&
            sd.message_read(results, "v", "s", &handle) >= 0 && handle != nullptr) {
            snprintf(session, size, "%s", handle);
            found = true;
        } else {
            sd.message_skip(results, "v");
        }
        sd.message_exit_container(results);
    }
    return found;
}

// Response 0 is success, 1 a person's refusal, 2 anything else; but one desktop's backend (GNOME
// 48's) answers 2 to a shortcut it did bind. What the results hold is believed: the key is
// bound when they name the shortcut with its trigger, whatever the code, unless a person said no.
int answerRequest(sd_bus_message *signal, void *data, sd_bus_error *) {
    auto *tap = static_cast<PortalTap *>(data);
    uint32_t response = 2;
    sd.message_read(signal, "u", &response);
    if (tap->stage == Stage::creating) {
        if (response != 0 || !readSessionHandle(signal, tap->session, sizeof tap->session) ||
            !startRequest(tap, "BindShortcuts", tap->session)) {
            dropRequest(tap);
            tap->stage = Stage::refused;
            return 0;
        }
        tap->stage = Stage::binding;
        return 0;
    }
    bool bound = false;
    if (response == 0 || response == 2)
        readBoundTrigger(signal, tap->token, &bound);
    tap->declined = response == 1;
    dropRequest(tap);
    tap->stage = bound ? Stage::bound : Stage::refused;
    return 0;
}

// Whatever the registration's answer (refused because the process's own scope names it
// already, no such interface before the portal had it, or no desktop entry for the id when the
// helper runs from a build folder), the session is asked for next, with or without an id.
int answerRegister(sd_bus_message *, void *data, sd_bus_error *) {
    auto *tap = static_cast<PortalTap *>(data);
    tap->call = sd.slot_unref(tap->call);
    if (tap->stage != Stage::registering)
        return 0;
    tap->stage = startRequest(tap, "CreateSession", nullptr) ? Stage::creating : Stage::refused;
    return 0;
}

// Whether the process runs in an app's unit of the user's service manager, as a desktop's launcher
// starts an app (app-ID-RANDOM.scope, app-ID@RANDOM.service), and has the app's id from it.
bool inAppUnit() {
    char *unit = nullptr;
    if (sd.pidUserUnit(0, &unit) < 0 || unit == nullptr)
        return false;
    bool app = strncmp(unit, "app-", 4) == 0;
    free(unit);
    return app;
}

// The portal serves a caller outside a sandbox only under an app id: the one of the unit that a
// desktop's launcher started the host in, which the helper inherits, or else the package's own,
// registered as the connection's first call to the portal (before version 1.21 the portal let a
// registration override the unit's id).
void startBinding(PortalTap *tap) {
    dropRequest(tap);
    tap->session[0] = '\0';
    if (inAppUnit()) {
        tap->stage = Stage::registering;
        answerRegister(nullptr, tap, nullptr);
        return;
    }
    sd_bus_message *message = nullptr;
    int r = sd.message_new_method_call(tap->bus, &message, portalName, portalPath,
                                       registryInterface, "Register");
    if (r >= 0)
        r = sd.message_append(message, "sa{sv}", packageAppId, 0);
    if (r >= 0)
        r = sd.call_async(tap->bus, &tap->call, message, answerRegister, tap, callMicroseconds);
    sd.message_unref(message);
    tap->stage = r >= 0 ? Stage::registering : Stage::refused;
}

// Activated and Deactivated of the tap's session and shortcut.
int answerShortcut(sd_bus_message *signal, void *data, sd_bus_error *) {
    auto *tap = static_cast<PortalTap *>(data);
    const char *member = sd.message_get_member(signal);
    const char *session = nullptr;
    const char *id = nullptr;
    if (member == nullptr || sd.message_read(signal, "os", &session, &id) < 0)
        return 0;
    if (tap->stage != Stage::bound || strcmp(session, tap->session) != 0 ||
        strcmp(id, tap->token) != 0)
        return 0;
    int code = tap->code;
    if (strcmp(member, "Activated") == 0) {
        bool repeat = tap->held[code];
        tap->held[code] = true;
        compatReportKey(tap, code, true, repeat);
    } else if (strcmp(member, "Deactivated") == 0 && tap->held[code]) {
        tap->held[code] = false;
        compatReportKey(tap, code, false, false);
    }
    return 0;
}

// The portal left the bus or was replaced, and its sessions went with it; or it came back. The
// tap binds again at once when there is a portal, else shortly (a call starts one when the bus
// can).
int answerOwner(sd_bus_message *signal, void *data, sd_bus_error *) {
    auto *tap = static_cast<PortalTap *>(data);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd.message_read(signal, "sss", &name, &before, &after) < 0)
        return 0;
    bool present = after[0] != '\0';
    tap->declined = false;
    if (before[0] != '\0' && tap->stage != Stage::idle) {
        tap->nextAttempt = present ? 0 : compatMonotonicNow() + reconnectTime;
        loseInput(tap);
    } else if (present && tap->stage == Stage::idle) {
        tap->nextAttempt = 0;
    }
    return 0;
}

bool watchBus(PortalTap *tap) {
    char owner[256];
    snprintf(owner, sizeof owner,
             "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
             "member='NameOwnerChanged',arg0='%s'",
             portalName);
    return sd.match_signal_async(tap->bus, nullptr, portalName, portalPath, shortcutsInterface,
                                 nullptr, answerShortcut, nullptr, tap) >= 0 &&
           sd.add_match_async(tap->bus, nullptr, owner, answerOwner, nullptr, tap) >= 0;
}

bool connectTap(PortalTap *tap, double deadline) {
    tap->bus = reachBus(deadline);
    if (tap->bus == nullptr)
        return false;
    if (!watchBus(tap)) {
        tap->bus = closeBus(tap->bus);
        return false;
    }
    startBinding(tap);
    return true;
}

void detachTap(PortalTap *tap) {
    dropRequest(tap);
    if (tap->bus != nullptr) {
        tap->bus = closeBus(tap->bus);
        compatDescriptorClosed();
    }
}

int tapDescriptor(CFMachPortRef port) {
    PortalTap *tap = tapOf(port);
    return tap->bus != nullptr ? sd.get_fd(tap->bus) : -1;
}

double tapWakeAt(CFMachPortRef port) {
    PortalTap *tap = tapOf(port);
    if (tap->bus == nullptr || (tap->stage == Stage::idle && tap->enabled && !tap->declined))
        return tap->enabled ? std::max(tap->nextAttempt, 1e-9) : 0;
    // Output that the socket would not take yet is tried again shortly: the loop waits only
    // for the bus's input.
    int events = sd.get_events(tap->bus);
    if (events > 0 && (events & POLLOUT))
        return compatMonotonicNow() + writeRetryTime;
    uint64_t at = 0;
    if (sd.get_timeout(tap->bus, &at) < 0 || at == UINT64_MAX)
        return 0;
    return std::max(monotonicSeconds(at), 1e-9);
}

// Messages already read from the connection and not yet dispatched.
bool tapPending(CFMachPortRef port) {
    PortalTap *tap = tapOf(port);
    if (tap->bus == nullptr)
        return false;
    uint64_t at = 0;
    return sd.get_timeout(tap->bus, &at) >= 0 && at == 0;
}

void serveTap(CFMachPortRef port) {
    PortalTap *tap = tapOf(port);
    if (tap->bus == nullptr) {
        if (tap->enabled && compatMonotonicNow() >= tap->nextAttempt &&
            !connectTap(tap, compatMonotonicNow() + reachTime))
            tap->nextAttempt = compatMonotonicNow() + reconnectTime;
        return;
    }
    // A bounded number of messages per pass, so that the loop's other sources get their turn.
    for (int handled = 0; handled < 64; ++handled) {
        int processed = sd.process(tap->bus, nullptr);
        if (processed < 0) {
            detachTap(tap);
            tap->nextAttempt = compatMonotonicNow() + reconnectTime;
            loseInput(tap);
            return;
        }
        if (processed == 0)
            break;
    }
    if (tap->stage == Stage::refused) {
        // Bound before and refused now: tried again after a while, in case the portal was only
        // starting; but a person who said no is not asked again until the portal changes.
        tap->stage = Stage::idle;
        tap->nextAttempt = tap->declined ? HUGE_VAL : compatMonotonicNow() + reconnectTime;
        compatReportLostInput(tap);
    }
    if (tap->stage == Stage::idle && tap->enabled && compatMonotonicNow() >= tap->nextAttempt)
        startBinding(tap);
    // What could not be written yet is written by the next pass (tapWakeAt), never waited for.
    sd.process(tap->bus, nullptr);
}

void freeTap(PortalTap *tap) {
    detachTap(tap);
    delete tap;
}

void closeTap(CFMachPortRef port) {
    PortalTap *tap = tapOf(port);
    taps.erase(std::remove(taps.begin(), taps.end(), tap), taps.end());
    freeTap(tap);
}

const CompatPortOps tapOps = {tapDescriptor, tapPending, tapWakeAt, serveTap, closeTap};

// Enabling delivers only what comes after it. While the bus or the portal is away, the tap
// binds again when they are back (its wake time says when to look).
void enableTap(CompatSessionTap *session, bool enable) {
    static_cast<PortalTap *>(session)->enabled = enable;
}

bool portalSuits() {
    const char *wayland = getenv("WAYLAND_DISPLAY");
    return wayland != nullptr && wayland[0] != '\0';
}

// Only a key can be bound.
bool portalListenAccess() {
    return compatSelectedInput() != compatAnyInputs && askOffered();
}

// Waits for BindShortcuts' answer, which may be a person's, for as long as the host keeps the
// helper's standard input open. Descriptor 0 is watched for its end only (events 0: a pipe
// whose writers are gone shows POLLHUP) and never read, so that what the host wrote there stays
// for the program. False when the input ended or the bus was lost first.
bool awaitAnswer(PortalTap *tap) {
    while (tap->stage == Stage::binding) {
        int processed = sd.process(tap->bus, nullptr);
        if (processed < 0)
            return false;
        if (processed > 0)
            continue;
        uint64_t at = UINT64_MAX;
        sd.get_timeout(tap->bus, &at);
        int wait = -1;
        if (at != UINT64_MAX) {
            double left = monotonicSeconds(at) - compatMonotonicNow();
            wait = left <= 0 ? 0 : static_cast<int>(compatRoundUp(std::min(left, 60.0) * 1000));
        }
        int events = sd.get_events(tap->bus);
        pollfd watched[2] = {{sd.get_fd(tap->bus), static_cast<short>(events > 0 ? events : 0), 0},
                             {STDIN_FILENO, 0, 0}};
        int ready = poll(watched, 2, wait);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && watched[1].revents != 0)
            return false;
    }
    return true;
}

CFMachPortRef createPortalTap(CGEventMask mask, CGEventTapCallBack callback, void *userInfo) {
    int selected = compatSelectedInput();
    int code = selected >= 0 ? compatInputKeyCode(static_cast<uint16_t>(selected)) : -1;
    if (code <= 0)
        return nullptr;
    auto *tap = new PortalTap;
    compatInitSessionTap(tap, &compatPortalBackend, mask, callback, userInfo);
    tap->code = code;
    double deadline = compatMonotonicNow() + setUpTime;
    if (!writeTrigger(code, tap->trigger, sizeof tap->trigger)) {
        freeTap(tap);
        return nullptr;
    }
    // Named after the key, so that runs do not pile up bindings in the desktop's settings and a
    // key is never answered with what an earlier run under the same name was given.
    writeToken(tap->trigger, tap->token, sizeof tap->token);
    if (!connectTap(tap, deadline)) {
        freeTap(tap);
        return nullptr;
    }
    // The machine's part, up to asking for the shortcut, is bounded; the answer is not.
    bool reached = serveUntil(tap->bus, deadline, [tap] {
        return tap->stage == Stage::binding || tap->stage == Stage::bound ||
               tap->stage == Stage::refused;
    });
    if (reached && tap->stage == Stage::binding && !awaitAnswer(tap) &&
        tap->stage == Stage::binding) {
        // Nobody waits for the answer any more: no dialog is left behind.
        closePortalObject(tap, tap->requestPath, requestInterface);
        closePortalObject(tap, tap->session, sessionInterface);
    }
    if (!reached || tap->stage != Stage::bound) {
        freeTap(tap);
        return nullptr;
    }
    tap->port = compatCreateMachPort(&tapOps, static_cast<CompatSessionTap *>(tap));
    taps.push_back(tap);
    return tap->port;
}

// The portal says nothing of a key's state: the tap's own record is all there is.
bool portalKeyDown(int inputCode) {
    return !taps.empty() && inputCode >= 0 && inputCode < compatInputCodeLimit &&
           taps.front()->held[inputCode];
}

bool portalButtonDown(int) {
    return false;
}

} // namespace

const CompatBackend compatPortalBackend = {portalSuits, portalListenAccess, createPortalTap,
                                           enableTap,   portalKeyDown,      portalButtonDown};
