// The session bus through sd-bus. libsystemd is loaded only when the portal is wanted, and a
// connection is reached, served and closed by deadlines: sd-bus's own calls for them may wait for
// as long as the bus daemon stays silent.
#pragma once

#include "internal.h"

#include <cstdint>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

// libsystemd's calls, found when it is loaded.
#define HOLD_SD_BUS_CALLS(X)                                                                       \
    X(add_match_async)                                                                             \
    X(call_async)                                                                                  \
    X(error_free)                                                                                  \
    X(close_unref)                                                                                 \
    X(get_events)                                                                                  \
    X(get_fd)                                                                                      \
    X(get_property_trivial)                                                                        \
    X(get_timeout)                                                                                 \
    X(get_unique_name)                                                                             \
    X(is_ready)                                                                                    \
    X(match_signal_async)                                                                          \
    X(message_append)                                                                              \
    X(message_close_container)                                                                     \
    X(message_enter_container)                                                                     \
    X(message_exit_container)                                                                      \
    X(message_get_member)                                                                          \
    X(message_is_method_error)                                                                     \
    X(message_new_method_call)                                                                     \
    X(message_open_container)                                                                      \
    X(message_read)                                                                                \
    X(message_skip)                                                                                \
    X(message_unref)                                                                               \
    X(open_user)                                                                                   \
    X(process)                                                                                     \
    X(set_method_call_timeout)                                                                     \
    X(slot_unref)                                                                                  \
    X(wait)

struct SdBusCalls {
#define HOLD_SD_BUS_DECLARE(name) decltype(&sd_bus_##name) name = nullptr;
    HOLD_SD_BUS_CALLS(HOLD_SD_BUS_DECLARE)
#undef HOLD_SD_BUS_DECLARE
    decltype(&sd_pid_get_user_unit) pidUserUnit = nullptr;
};

extern SdBusCalls sd;

constexpr uint64_t callMicroseconds = 3000000; // for the answer to a call

// Loads libsystemd, so that a start on the X server or the event devices neither maps nor
// relocates it (nor the compression and crypto libraries it brings). True once every call has been
// found; tried once.
bool loadSdBus();

// The session bus, once it has said who this connection is; nullptr when it cannot be reached
// by the deadline, or libsystemd is not there.
sd_bus *reachBus(double deadline);

// Closes a connection after writing what is queued on it for at most a moment. Returns nullptr.
sd_bus *closeBus(sd_bus *bus);

// Serves the bus until `done` says so or the deadline passes; false when the bus is lost.
template <typename Done>
bool serveUntil(sd_bus *bus, double deadline, Done done) {
    while (!done()) {
        int processed = sd.process(bus, nullptr);
        if (processed < 0)
            return false;
        if (processed > 0)
            continue;
        double left = deadline - compatMonotonicNow();
        if (left <= 0)
            return true;
        if (sd.wait(bus, static_cast<uint64_t>(left * 1e6) + 1) < 0)
            return false;
    }
    return true;
}
