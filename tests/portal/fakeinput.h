// Keys pressed through KWin's fake-input protocol, as a remote-control tool would: the compositor
// handles them as its own keyboard's.
#pragma once

struct FakeInput;

// Connected to the compositor of WAYLAND_DISPLAY and authenticated; nullptr when it offers no
// fake input.
FakeInput *connectFakeInput();
void closeFakeInput(FakeInput *input);

// A key (kernel code) goes down or up; true once the compositor has had it.
bool sendKey(FakeInput *input, int code, bool down);
