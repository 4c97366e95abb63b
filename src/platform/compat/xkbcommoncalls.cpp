#include "xkbcommoncalls.h"

#include <dlfcn.h>

const XkbCalls *loadXkbCommon() {
    static XkbCalls calls;
    static int loaded = -1;
    if (loaded >= 0)
        return loaded == 1 ? &calls : nullptr;
    loaded = 0;
    void *library = dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return nullptr;
    bool found = true;
#define HOLD_XKB_RESOLVE(name)                                                                     \
    calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(library, "xkb_" #name));             \
    found = found && calls.name != nullptr;
    HOLD_XKB_CALLS(HOLD_XKB_RESOLVE)
#undef HOLD_XKB_RESOLVE
    loaded = found ? 1 : 0;
    return found ? &calls : nullptr;
}
