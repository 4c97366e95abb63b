#include "modifiers.h"

namespace {

enum Role { option, command, none };

constexpr Role roleOf[compatRoleModifierCount] = {option,  option,  option, command,
                                                  command, command, none};

} // namespace

void compatBindModifierRole(CompatModifierRoles *roles, int role, uint8_t realModifiers) {
    if (role < 0 || role >= compatRoleModifierCount)
        return;
    switch (roleOf[role]) {
    case option:
        roles->option |= realModifiers;
        break;
    case command:
        roles->command |= realModifiers;
        break;
    case none:
        roles->none |= realModifiers;
        break;
    }
}

// Shift, Lock and Control are what their names say whatever the keymap binds to them. Where
// two roles share a real modifier (Meta shares Alt's in most keymaps), Option wins, and Num
// Lock's modifier, locked most of the time, counts as nothing.
CGEventFlags compatModifierFlags(const CompatModifierRoles &roles, uint8_t effective,
                                 uint8_t locked) {
    constexpr uint8_t fixed = compatShiftModifier | compatLockModifier | compatControlModifier;
    uint8_t option = roles.option & ~(roles.none | fixed);
    uint8_t command = roles.command & ~(roles.none | fixed | option);
    CGEventFlags flags = 0;
    if ((effective & compatShiftModifier) != 0)
        flags |= kCGEventFlagMaskShift;
    if ((effective & compatControlModifier) != 0)
        flags |= kCGEventFlagMaskControl;
    if ((effective & option) != 0)
        flags |= kCGEventFlagMaskAlternate;
    if ((effective & command) != 0)
        flags |= kCGEventFlagMaskCommand;
    if ((locked & compatLockModifier) != 0)
        flags |= kCGEventFlagMaskAlphaShift;
    return flags;
}
