#include "fakeinput.h"

#include "fake-input-client-protocol.h"

#include <cstring>
#include <wayland-client.h>

struct FakeInput {
    wl_display *display = nullptr;
    org_kde_kwin_fake_input *fake = nullptr;
};

namespace {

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
    wl_display_roundtrip(input->display);
    wl_registry_destroy(registry);
    if (input->fake == nullptr) {
        closeFakeInput(input);
        return nullptr;
    }
    org_kde_kwin_fake_input_authenticate(input->fake, "hold-listener tests", "pressing keys");
    wl_display_roundtrip(input->display);
    return input;
}

void closeFakeInput(FakeInput *input) {
    if (input->fake != nullptr)
        org_kde_kwin_fake_input_destroy(input->fake);
    wl_display_disconnect(input->display);
    delete input;
}

bool sendKey(FakeInput *input, int code, bool down) {
    org_kde_kwin_fake_input_keyboard_key(input->fake, static_cast<uint32_t>(code), down ? 1 : 0);
    return wl_display_roundtrip(input->display) >= 0;
}
