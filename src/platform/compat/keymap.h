// Key positions in the kernel's input codes and in the platform's virtual key codes. X keycodes
// are the kernel's codes plus 8, so every source of key events meets here.
#pragma once

#include <cstdint>

// Carried by a key that has no virtual key code: no key of the platform has this code.
constexpr uint16_t compatUnknownKeyCode = 0xFFFF;

// Every kernel key code is below this.
constexpr int compatInputCodeLimit = 0x300;

// The virtual key code of the position, or compatUnknownKeyCode.
uint16_t compatMacKeyCode(int inputCode);

// The kernel code of the position with this virtual key code, or -1 when no key has it.
int compatInputKeyCode(uint16_t macCode);

// Mouse buttons: the platform's number (0 left, 1 right, 2 middle, 3 back, 4 forward, and up) of a
// kernel button code (BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK,
// BTN_TASK), and the reverse; -1 for a button that has none.
int64_t compatPlatformButton(int kernelButton);
int compatKernelButton(uint32_t platformButton);

// Windows names a position by its scan code of set 1 and whether the code came after E0 (the
// extended keys). The kernel code of that position, or -1.
int compatInputCodeOfScanCode(int scanCode, bool extended);

// The other way: the scan code of the position, with 0xE000 added for an extended key, or 0.
int compatScanCodeOfInput(int inputCode);
