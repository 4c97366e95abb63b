// Keyboards and mice made through /dev/uinput, as the kernel's own devices are.
#pragma once

#include <linux/input.h>
#include <string>

// A device made through uinput; unplugged when it goes out of scope.
struct VirtualDevice {
    int fd = -1;
    std::string node; // /dev/input/eventN

    VirtualDevice() = default;
    VirtualDevice(const VirtualDevice &) = delete;
    VirtualDevice &operator=(const VirtualDevice &) = delete;
    ~VirtualDevice() { unplug(); }

    void unplug();

    void send(int type, int code, int value) const;
    void press(int code) const { send(EV_KEY, code, 1); }
    void release(int code) const { send(EV_KEY, code, 0); }
    void repeat(int code) const { send(EV_KEY, code, 2); }
    void tap(int code) const {
        press(code);
        release(code);
    }
};

enum class Kind { keyboard, mouse };

// A keyboard has every key below the buttons and the three lights; a mouse has the eight
// buttons and moves.
void plugIn(VirtualDevice &device, Kind kind, const char *name);
