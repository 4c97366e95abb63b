// A plain window of its own, on a thread of its own, that the compositor gives the keyboard focus
// to: it records the keys that reach the focused application.
#pragma once

#include <vector>

struct Window;

// Mapped on the compositor of WAYLAND_DISPLAY and focused; nullptr when it cannot be had within
// a few seconds.
Window *openWindow();
void closeWindow(Window *window);

// Whether the window has the keyboard focus now (a dialog of the desktop's may take it).
bool windowFocused(Window *window);

// The keys (kernel codes) pressed in the window so far, in order.
std::vector<int> keysPressedIn(Window *window);
