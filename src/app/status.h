// The process's exit statuses, shared by every mode.
#pragma once

#include <sysexits.h>

enum ExitStatus {
    statusOk = 0,
    statusFailed = 1, // a self-test expectation failed, the listener could not set itself up, or
                      // standard output failed (not a reader gone) in a mode that else succeeds
    statusUsage = EX_USAGE,
    statusNoPermission = EX_NOPERM,
};
