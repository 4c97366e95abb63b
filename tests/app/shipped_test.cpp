// The program as it ships carries none of the hooks that the tests use to fail calls, count
// objects or drop events: those live only in the test variant of the compat layer. (An unoptimised
// build keeps the program's do-nothing stand-ins as local symbols; they are not looked at.)
#include "process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShippedProgram, HasNoTestHook) {
    Outcome symbols =
        runToEnd({"nm", "--defined-only", "--extern-only", "--demangle", HOLD_LISTENER}, "", {},
                 20000, "/usr/bin/nm");
    ASSERT_EQ(symbols.status, 0) << symbols.errors;
    ASSERT_NE(symbols.output.find("CGEventTapCreate"), std::string::npos)
        << "nm shows none of the program's own symbols";
    for (const char *hook : {"compatFailCreation", "compatLiveObjects", "compatDropEventType",
                             "compatCreationFails", "compatCountObject", "compatDropsEventType"})
        EXPECT_EQ(symbols.output.find(hook), std::string::npos) << hook << " is in the program";
}

} // namespace
