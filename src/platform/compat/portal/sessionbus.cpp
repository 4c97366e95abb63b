#include "sessionbus.h"

#include <cerrno>
#include <dlfcn.h>
#include <poll.h>

SdBusCalls sd;

namespace {

constexpr double closeTime = 0.25; // to write what is queued on a connection being closed

} // namespace

bool loadSdBus() {
    static int loaded = -1;
    if (loaded >= 0)
        return loaded == 1;
    loaded = 0;
    void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    bool found = true;
#define HOLD_SD_BUS_RESOLVE(name)                                                                  \
    sd.name = reinterpret_cast<decltype(sd.name)>(dlsym(library, "sd_bus_" #name));                \
    found = found && sd.name != nullptr;
    HOLD_SD_BUS_CALLS(HOLD_SD_BUS_RESOLVE)
#undef HOLD_SD_BUS_RESOLVE
    sd.pidUserUnit =
        reinterpret_cast<decltype(sd.pidUserUnit)>(dlsym(library, "sd_pid_get_user_unit"));
    found = found && sd.pidUserUnit != nullptr;
    loaded = found ? 1 : 0;
    return found;
}

// Closes a connection after writing what is queued on it (a request or session to close) for at
// most a moment: sd-bus's own flush waits without a deadline, up to 90 s on a bus that never
// finished saying hello, and for ever on a daemon that stopped reading. Returns nullptr.
sd_bus *closeBus(sd_bus *bus) {
    double deadline = compatMonotonicNow() + closeTime;
    for (;;) {
        if (sd.is_ready(bus) <= 0 || sd.process(bus, nullptr) < 0)
            break;
        int events = sd.get_events(bus);
        double left = deadline - compatMonotonicNow();
        if (events <= 0 || !(events & POLLOUT) || left <= 0)
            break;
        pollfd writable{sd.get_fd(bus), static_cast<short>(events), 0};
        if (poll(&writable, 1, static_cast<int>(compatRoundUp(left * 1000))) < 0 && errno != EINTR)
            break;
    }
    return sd.close_unref(bus);
}

sd_bus *reachBus(double deadline) {
    sd_bus *bus = nullptr;
    if (!loadSdBus() || sd.open_user(&bus) < 0)
        return nullptr;
    sd.set_method_call_timeout(bus, callMicroseconds);
    bool reached = serveUntil(bus, deadline, [bus] { return sd.is_ready(bus) > 0; });
    if (!reached || sd.is_ready(bus) <= 0)
        return closeBus(bus);
    return bus;
}
