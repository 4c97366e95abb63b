/*
 * Makes virtual keyboards and mice through the kernel's uinput interface and sends events through
 * them. plugIn declares a device's event types and codes, creates it, and finds its /dev/input
 * event node through sysfs. send writes one event followed by a sync report. unplug destroys and
 * closes the device, and resets fd so that a second call does nothing.
 */
#include "devices.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

void VirtualDevice::unplug() {
    // A negative fd means the device was never plugged in or is already unplugged; the destructor
    // calls this again.
    if (fd < 0)
        return;
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    fd = -1;
}

void VirtualDevice::send(int type, int code, int value) const {
    input_event events[2] = {};
    events[0].type = static_cast<uint16_t>(type);
    events[0].code = static_cast<uint16_t>(code);
    events[0].value = value;
    // The SYN_REPORT ends the packet, so readers take the event as complete.
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    // Both events go out in one write; a short write fails the current test.
    ASSERT_EQ(write(fd, events, sizeof events), static_cast<ssize_t>(sizeof events));
}

// A keyboard has every key below the buttons and the three lights; a mouse has the eight
// buttons and moves.
void plugIn(VirtualDevice &device, Kind kind, const char *name) {
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "/dev/uinput: " << strerror(errno);
    // fd is stored before any check, so a failing ASSERT below still leaves the device for the
    // destructor to unplug.
    device.fd = fd;
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    if (kind == Kind::keyboard) {
        // These are the key codes from KEY_ESC up to the first button code.
        for (int code = KEY_ESC; code < BTN_MISC; ++code)
            ioctl(fd, UI_SET_KEYBIT, code);
        ioctl(fd, UI_SET_EVBIT, EV_LED);
        for (int led : {LED_NUML, LED_CAPSL, LED_SCROLLL})
            ioctl(fd, UI_SET_LEDBIT, led);
    } else {
        // This range runs from BTN_LEFT through BTN_TASK inclusive: eight buttons.
        for (int code = BTN_LEFT; code <= BTN_TASK; ++code)
            ioctl(fd, UI_SET_KEYBIT, code);
        ioctl(fd, UI_SET_EVBIT, EV_REL);
        ioctl(fd, UI_SET_RELBIT, REL_X);
        ioctl(fd, UI_SET_RELBIT, REL_Y);
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1209;
    setup.id.product = kind == Kind::keyboard ? 1 : 2;
    // snprintf truncates the name to fit the buffer and always terminates it.
    snprintf(setup.name, sizeof setup.name, "%s", name);
    ASSERT_EQ(ioctl(fd, UI_DEV_SETUP, &setup), 0) << strerror(errno);
    ASSERT_EQ(ioctl(fd, UI_DEV_CREATE), 0) << strerror(errno);
    char sysname[64] = {};
    ASSERT_GE(ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname), 0) << strerror(errno);
    // The node exists once the device is created: devtmpfs makes it on the way.
    std::string directory = std::string("/sys/devices/virtual/input/") + sysname;
    DIR *entries = opendir(directory.c_str());
    ASSERT_NE(entries, nullptr) << directory;
    // If several entries start with "event", the last one read is kept.
    while (const dirent *entry = readdir(entries)) {
        if (strncmp(entry->d_name, "event", 5) == 0)
            device.node = std::string("/dev/input/") + entry->d_name;
    }
    closedir(entries);
    ASSERT_FALSE(device.node.empty()) << "no event node under " << directory;
}
