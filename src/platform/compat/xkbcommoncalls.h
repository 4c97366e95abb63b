// libxkbcommon's calls, for the event devices' keymap and the portal's key names. The library is
// loaded the first time one of them is wanted, so that a start on the X server neither maps nor
// relocates it, and a system without it loses only those two (the devices then go by positions).
#pragma once

#include <xkbcommon/xkbcommon.h>

#define HOLD_XKB_CALLS(X)                                                                          \
    X(context_new)                                                                                 \
    X(context_set_log_fn)                                                                          \
    X(context_unref)                                                                               \
    X(keymap_key_get_syms_by_level)                                                                \
    X(keymap_mod_get_index)                                                                        \
    X(keymap_new_from_names)                                                                       \
    X(keymap_unref)                                                                                \
    X(keysym_get_name)                                                                             \
    X(state_new)                                                                                   \
    X(state_serialize_mods)                                                                        \
    X(state_unref)                                                                                 \
    X(state_update_key)                                                                            \
    X(state_update_mask)

struct XkbCalls {
#define HOLD_XKB_DECLARE(name) decltype(&xkb_##name) name = nullptr;
    HOLD_XKB_CALLS(HOLD_XKB_DECLARE)
#undef HOLD_XKB_DECLARE
};

// The calls, or nullptr when the library cannot be loaded or lacks one of them; tried once.
const XkbCalls *loadXkbCommon();
