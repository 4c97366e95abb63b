// What the tests of the X tap share: the recording tap, on a private X server for every test
// binary of this folder, and XTest presses that are synchronised with the server.
#pragma once

#include "recordingtap.h"

// A press and release, synchronised with the server.
void tapKey(int inputCode);
void clickButton(int xButton);
