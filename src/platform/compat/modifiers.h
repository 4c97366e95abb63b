// Which of the platform's modifier flags a keymap's modifiers stand for. A keymap has eight real
// modifiers (Shift, Lock, Control and Mod1 to Mod5); what Mod1 to Mod5 mean differs from keymap
// to keymap, and only the keymap's virtual modifiers, each bound to some of them, say it.
#pragma once

#include "CoreGraphics.h"

#include <cstdint>

// The real modifiers, as XKB numbers them.
constexpr uint8_t compatShiftModifier = 0x01;
constexpr uint8_t compatLockModifier = 0x02;
constexpr uint8_t compatControlModifier = 0x04;

// The virtual modifiers that give a real modifier its role, by the names keymaps give them.
constexpr const char *compatRoleModifierNames[] = {
    "Alt", "LevelThree", "AltGr", "Super", "Hyper", "Meta", "NumLock",
};
constexpr int compatRoleModifierCount = sizeof compatRoleModifierNames / sizeof(const char *);

// The real modifiers that count as each flag.
struct CompatModifierRoles {
    uint8_t option = 0;  // Alt, and the level-three shift (AltGr) that the right Alt key often is
    uint8_t command = 0; // Super, Hyper and Meta
    uint8_t none = 0;    // Num Lock's, which is no modifier whatever else shares it
};

// Notes that the keymap binds the virtual modifier compatRoleModifierNames[role] to these real
// modifiers.
void compatBindModifierRole(CompatModifierRoles *roles, int role, uint8_t realModifiers);

// The flags of the real modifiers in effect (held, latched or locked) and of those locked: Shift,
// Control, Option and Command, and Caps Lock's lock as AlphaShift.
CGEventFlags compatModifierFlags(const CompatModifierRoles &roles, uint8_t effective,
                                 uint8_t locked);
