#include "tapping.h"

#include "xserver.h"

namespace {

// Every test binary of this folder gets its private server.
const auto *const xserver = ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

} // namespace

void tapKey(int inputCode) {
    pressKey(inputCode);
    releaseKey(inputCode);
}

void clickButton(int xButton) {
    pressButton(xButton);
    releaseButton(xButton);
}
