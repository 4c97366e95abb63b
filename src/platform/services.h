// The platform's input-event services: the real frameworks on macOS, our own subset elsewhere.
#pragma once

#ifdef __APPLE__
#include <ApplicationServices/ApplicationServices.h>
#include <IOKit/hidsystem/IOHIDLib.h>

// The platform's tap sees every input; naming the one listened for in advance is only for the
// sources of the subset that cannot (compat/selection.h).
constexpr int compatAnyInputs = -1;
inline void compatSelectInput(int) {}
#else
#include "compat/CoreFoundation.h"
#include "compat/CoreGraphics.h"
#include "compat/IOKit.h"
#include "compat/selection.h"
#endif
