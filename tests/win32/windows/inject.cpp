// Sends input with SendInput, one step per argument, in order:
//   key:SCAN:down|up      a key by its scan code (hexadecimal; 0xE0.. for an extended key)
//   vkey:VK:down|up       a key by its virtual-key code alone (hexadecimal), with no scan code
//   button:N:down|up      a mouse button as the platform numbers them: 2 middle, 3 and 4 the sides
//   pairs:SCAN:N          N presses and releases of a key
//   sleep:MS              a pause
//   desktop               makes sure the desktop window exists (Wine makes it when first asked for)
// Exits 0 when every step was sent, 1 when one was refused, 2 for a step it does not know.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

namespace {

bool send(INPUT input) {
    return SendInput(1, &input, sizeof(INPUT)) == 1;
}

bool sendKey(unsigned scan, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = static_cast<WORD>(scan & 0xFF);
    input.ki.dwFlags = KEYEVENTF_SCANCODE | (down ? 0 : KEYEVENTF_KEYUP) |
                       ((scan & 0xFF00) == 0xE000 ? KEYEVENTF_EXTENDEDKEY : 0);
    return send(input);
}

bool sendVirtualKey(unsigned virtualKey, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = static_cast<WORD>(virtualKey);
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    return send(input);
}

bool sendButton(int button, bool down) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    if (button == 2) {
        input.mi.dwFlags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    } else {
        input.mi.dwFlags = down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
        input.mi.mouseData = button == 3 ? XBUTTON1 : XBUTTON2;
    }
    return send(input);
}

int runStep(const char *step) {
    if (strcmp(step, "desktop") == 0)
        return GetDesktopWindow() != nullptr ? 0 : 1;
    char kind[16] = {};
    char what[32] = {};
    char how[16] = {};
    if (sscanf(step, "%15[a-z]:%31[^:]:%15s", kind, what, how) < 2)
        return 2;
    unsigned long value = strtoul(what, nullptr, strcmp(kind, "button") == 0 ? 10 : 16);
    bool down = strcmp(how, "down") == 0;
    if (strcmp(kind, "key") == 0)
        return sendKey(value, down) ? 0 : 1;
    if (strcmp(kind, "vkey") == 0)
        return sendVirtualKey(value, down) ? 0 : 1;
    if (strcmp(kind, "button") == 0)
        return sendButton(static_cast<int>(value), down) ? 0 : 1;
    if (strcmp(kind, "pairs") == 0) {
        long count = strtol(how, nullptr, 10);
        for (long i = 0; i < count; i++) {
            if (!sendKey(value, true) || !sendKey(value, false))
                return 1;
        }
        return 0;
    }
    if (strcmp(kind, "sleep") == 0) {
        Sleep(strtoul(what, nullptr, 10));
        return 0;
    }
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        int result = runStep(argv[i]);
        if (result != 0)
            return result;
    }
    return 0;
}
