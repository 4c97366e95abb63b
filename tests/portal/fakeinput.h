// Keys pressed through the compositor, as the user's keyboard presses them: KWin's fake-input
// protocol, or a remote-desktop session of GNOME's (Mutter) on the session bus.
#pragma once

struct FakeInput;

// On the compositor of WAYLAND_DISPLAY; nullptr when it offers neither way.
FakeInput *connectFakeInput();
void closeFakeInput(FakeInput *input);

// A key by its kernel code, pressed or released; false when the compositor is gone.
bool sendKey(FakeInput *input, int code, bool down);
