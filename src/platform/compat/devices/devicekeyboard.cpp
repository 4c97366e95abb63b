#include "devicekeyboard.h"
#include "smallfile.h"
#include "xkbcommoncalls.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <linux/input-event-codes.h>
#include <string>

namespace {

constexpr int keycodeOffset = 8; // XKB keycodes are the kernel's codes plus 8
constexpr size_t valueSize = 256;
// The file holds four assignments and a few comments, some hundreds of bytes.
constexpr size_t configurationLimit = 64 * 1024;

struct Configuration {
    char model[valueSize] = "";
    char layout[valueSize] = "";
    char variant[valueSize] = "";
    char options[valueSize] = "";
};

// One shell word from `at`: quoted and unquoted parts run together, as the shell that reads the
// file would take them; an unquoted # or blank ends it.
void readWord(const char *at, char *value) {
    size_t length = 0;
    auto put = [&](char c) {
        if (length + 1 < valueSize)
            value[length++] = c;
    };
    char quote = 0;
    for (; *at != '\0' && *at != '\n'; ++at) {
        char c = *at;
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                put(c);
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && strchr("\"\\$`", at[1]) != nullptr && at[1] != '\0')
                put(*++at);
            else
                put(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && at[1] != '\0' && at[1] != '\n') {
            put(*++at);
        } else if (isspace(static_cast<unsigned char>(c)) || c == '#') {
            break;
        } else {
            put(c);
        }
    }
    value[length] = '\0';
}

// The XKB variables of the file, which is a shell fragment of assignments. A missing file leaves
// them empty, and libxkbcommon's defaults stand.
void readConfiguration(const char *path, Configuration *configuration) {
    std::string text;
    if (!compatReadSmallFile(path, configurationLimit, text) || text.empty())
        return;
    FILE *file = fmemopen(text.data(), text.size(), "r");
    if (file == nullptr)
        return;
    const struct {
        const char *name;
        char *value;
    } variables[] = {{"XKBMODEL", configuration->model},
                     {"XKBLAYOUT", configuration->layout},
                     {"XKBVARIANT", configuration->variant},
                     {"XKBOPTIONS", configuration->options}};
    char line[1024];
    while (fgets(line, sizeof line, file) != nullptr) {
        const char *at = line;
        while (isspace(static_cast<unsigned char>(*at)))
            ++at;
        if (strncmp(at, "export", 6) == 0 && isspace(static_cast<unsigned char>(at[6]))) {
            at += 6;
            while (isspace(static_cast<unsigned char>(*at)))
                ++at;
        }
        for (const auto &variable : variables) {
            size_t length = strlen(variable.name);
            if (strncmp(at, variable.name, length) == 0 && at[length] == '=')
                readWord(at + length + 1, variable.value);
        }
    }
    fclose(file);
}

xkb_keymap *compileKeymap(const XkbCalls &xkb, xkb_context *context,
                          const Configuration &configuration) {
    xkb_rule_names names{};
    names.model = configuration.model;
    names.layout = configuration.layout;
    names.variant = configuration.variant;
    names.options = configuration.options;
    xkb_keymap *keymap = xkb.keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) // a configuration that does not compile: the defaults rather than none
        keymap = xkb.keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    return keymap;
}

// The real modifiers a virtual one is bound to: a state with only the virtual one set resolves
// it to them.
uint8_t realModifiersOf(const XkbCalls &xkb, xkb_keymap *keymap, xkb_mod_index_t index) {
    xkb_state *state = xkb.state_new(keymap);
    if (state == nullptr)
        return 0;
    xkb.state_update_mask(state, 1u << index, 0, 0, 0, 0, 0);
    auto real = static_cast<uint8_t>(xkb.state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED));
    xkb.state_unref(state);
    return real;
}

// A standard keyboard's modifier keys and what they are without a keymap.
constexpr uint8_t altModifier = 0x08, superModifier = 0x40; // Mod1 and Mod4
constexpr struct {
    int inputCode;
    uint8_t modifier;
} modifierKeys[] = {
    {KEY_LEFTSHIFT, compatShiftModifier},
    {KEY_RIGHTSHIFT, compatShiftModifier},
    {KEY_LEFTCTRL, compatControlModifier},
    {KEY_RIGHTCTRL, compatControlModifier},
    {KEY_LEFTALT, altModifier},
    {KEY_RIGHTALT, altModifier},
    {KEY_LEFTMETA, superModifier},
    {KEY_RIGHTMETA, superModifier},
};

} // namespace

bool openDeviceKeyboard(DeviceKeyboard *keyboard, const char *configuration) {
    *keyboard = DeviceKeyboard{};
    const XkbCalls *xkb = loadXkbCommon();
    if (xkb == nullptr)
        return false;
    // The helper's environment is no keyboard configuration of the system's.
    keyboard->context = xkb->context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (keyboard->context == nullptr)
        return false;
    // Nothing goes to standard error, a configuration that does not compile included.
    xkb->context_set_log_fn(keyboard->context,
                            [](xkb_context *, xkb_log_level, const char *, va_list) {});
    Configuration names;
    readConfiguration(configuration, &names);
    keyboard->keymap = compileKeymap(*xkb, keyboard->context, names);
    if (keyboard->keymap != nullptr)
        keyboard->state = xkb->state_new(keyboard->keymap);
    if (keyboard->state == nullptr) {
        closeDeviceKeyboard(keyboard);
        return false;
    }
    for (int role = 0; role < compatRoleModifierCount; ++role) {
        xkb_mod_index_t index =
            xkb->keymap_mod_get_index(keyboard->keymap, compatRoleModifierNames[role]);
        if (index != XKB_MOD_INVALID && index < 32)
            compatBindModifierRole(&keyboard->roles, role,
                                   realModifiersOf(*xkb, keyboard->keymap, index));
    }
    return true;
}

void closeDeviceKeyboard(DeviceKeyboard *keyboard) {
    // A context exists only once the library was loaded.
    if (keyboard->context != nullptr) {
        const XkbCalls *xkb = loadXkbCommon();
        xkb->state_unref(keyboard->state);
        xkb->keymap_unref(keyboard->keymap);
        xkb->context_unref(keyboard->context);
    }
    *keyboard = DeviceKeyboard{};
}

void pressDeviceKey(DeviceKeyboard *keyboard, int inputCode, bool down) {
    if (keyboard->state == nullptr) {
        for (size_t key = 0; key < std::size(modifierKeys); ++key) {
            if (modifierKeys[key].inputCode == inputCode)
                keyboard->positional = static_cast<uint8_t>(
                    down ? keyboard->positional | 1u << key : keyboard->positional & ~(1u << key));
        }
        return;
    }
    loadXkbCommon()->state_update_key(keyboard->state,
                                      static_cast<xkb_keycode_t>(inputCode + keycodeOffset),
                                      down ? XKB_KEY_DOWN : XKB_KEY_UP);
}

CGEventFlags deviceKeyboardFlags(const DeviceKeyboard &keyboard, bool capsLocked) {
    CGEventFlags flags = 0;
    if (keyboard.state == nullptr) {
        CompatModifierRoles roles;
        roles.option = altModifier;
        roles.command = superModifier;
        uint8_t effective = 0;
        for (size_t key = 0; key < std::size(modifierKeys); ++key) {
            if ((keyboard.positional & 1u << key) != 0)
                effective |= modifierKeys[key].modifier;
        }
        flags = compatModifierFlags(roles, effective, 0);
    } else {
        auto effective = static_cast<uint8_t>(
            loadXkbCommon()->state_serialize_mods(keyboard.state, XKB_STATE_MODS_EFFECTIVE));
        flags = compatModifierFlags(keyboard.roles, effective, 0);
    }
    if (capsLocked)
        flags |= kCGEventFlagMaskAlphaShift;
    return flags;
}
