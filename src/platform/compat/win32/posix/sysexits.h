// The two exit statuses of the BSD set that the program uses; Windows has no such header.
#pragma once

#define EX_USAGE 64
#define EX_NOPERM 77
