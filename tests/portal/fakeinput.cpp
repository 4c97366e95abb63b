/*
 * Presses keys as the user's keyboard would, by one of two paths chosen when connecting: KWin's
 * fake-input protocol when the compositor announces it at version 4 or later, otherwise a Mutter
 * remote-desktop session created and started over the session bus. connectFakeInput picks the
 * path, sendKey follows whichever path was set up, and closeFakeInput releases the protocol
 * object, the bus and the display connection. On the bus path, connecting also closes GNOME
 * Shell's overview by tapping Escape, and fails if the overview stays open.
 */
#include "fakeinput.h"

#include "fake-input-client-protocol.h"

#include <chrono>
#include <cstring>
#include <systemd/sd-bus.h>
#include <thread>
#include <wayland-client.h>

// A non-null fake means the KWin path; otherwise bus and session carry the remote-desktop path.
struct FakeInput {
    wl_display *display = nullptr;
    org_kde_kwin_fake_input *fake = nullptr;
    sd_bus *bus = nullptr;  // GNOME's way: the remote-desktop session lives with this connection
    // The zeroed array and the size-1 copy keep the object path terminated, at most 255
    // characters.
    char session[256] = {}; // its object
};

namespace {

constexpr char mutterName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char sessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int keyEscape = 1;

void announce(void *data, wl_registry *registry, uint32_t name, const char *interface,
              uint32_t version) {
    auto *input = static_cast<FakeInput *>(data);
    // Version 4 is the first with keys.
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        input->fake = static_cast<org_kde_kwin_fake_input *>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
}

void withdraw(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener = {announce, withdraw};

// A failed property read counts as not in the overview.
bool overviewActive(sd_bus *bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int active = 0;
    int got =
        sd_bus_get_property_trivial(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                    "OverviewActive", &error, 'b', &active);
    sd_bus_error_free(&error);
    return got >= 0 && active;
}

// A started remote-desktop session of Mutter's; and out of the overview, where GNOME Shell
// starts and where no shortcut fires.
bool startRemoteDesktop(FakeInput *input) {
    if (sd_bus_open_user(&input->bus) < 0)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const char *session = nullptr;
    // The session path points into reply, so it is copied into input->session before reply is
    // released.
    bool made = sd_bus_call_method(input->bus, mutterName, "/org/gnome/Mutter/RemoteDesktop",
                                   mutterName, "CreateSession", &error, &reply, "") >= 0 &&
                sd_bus_message_read(reply, "o", &session) >= 0;
    if (made)
        strncpy(input->session, session, sizeof input->session - 1);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // On failure the bus stays open; connectFakeInput closes it through closeFakeInput.
    if (!made || sd_bus_call_method(input->bus, mutterName, input->session, sessionInterface,
                                    "Start", &error, nullptr, "") < 0) {
        sd_bus_error_free(&error);
        return false;
    }
    // Up to 50 checks 100 ms apart, about five seconds; Escape is tapped at attempts 0, 10, 20, 30
    // and 40, so at most five times.
    for (int attempt = 0; attempt < 50 && overviewActive(input->bus); ++attempt) {
        if (attempt % 10 == 0) {
            sendKey(input, keyEscape, true);
            sendKey(input, keyEscape, false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !overviewActive(input->bus);
}

} // namespace

FakeInput *connectFakeInput() {
    auto *input = new FakeInput;
    input->display = wl_display_connect(nullptr);
    if (input->display == nullptr) {
        delete input;
        return nullptr;
    }
    wl_registry *registry = wl_display_get_registry(input->display);
    wl_registry_add_listener(registry, &registryListener, input);
    // The roundtrip lets announce run for every global before the registry is dropped and fake is
    // checked.
    wl_display_roundtrip(input->display);
    wl_registry_destroy(registry);
    if (input->fake != nullptr) {
        org_kde_kwin_fake_input_authenticate(input->fake, "hold-listener tests", "pressing keys");
        // The roundtrip makes the compositor handle the authentication before the first key is
        // sent.
        wl_display_roundtrip(input->display);
        return input;
    }
    if (!startRemoteDesktop(input)) {
        closeFakeInput(input);
        return nullptr;
    }
    return input;
}

void closeFakeInput(FakeInput *input) {
    if (input->fake != nullptr)
        org_kde_kwin_fake_input_destroy(input->fake);
    if (input->bus != nullptr)
        sd_bus_flush_close_unref(input->bus);
    wl_display_disconnect(input->display);
    delete input;
}

bool sendKey(FakeInput *input, int code, bool down) {
    if (input->fake != nullptr) {
        org_kde_kwin_fake_input_keyboard_key(input->fake, static_cast<uint32_t>(code),
                                             down ? 1 : 0);
        // Returning after the roundtrip means the compositor has handled the key before the test
        // reads the listener's reply.
        return wl_display_roundtrip(input->display) >= 0;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The key goes as an unsigned code with a boolean pressed state, on the session started at
    // connect time.
    int r = sd_bus_call_method(input->bus, mutterName, input->session, sessionInterface,
                               "NotifyKeyboardKeycode", &error, nullptr, "ub",
                               static_cast<uint32_t>(code), down ? 1 : 0);
    sd_bus_error_free(&error);
    return r >= 0;
}
