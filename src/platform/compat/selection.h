// Which input the program listens for, for a backend that has to name it before it can see it
// (the desktop's global-shortcuts portal binds one key, and sees nothing else).
#pragma once

// A key by its virtual key code; or compatAnyInputs when the program needs more than one key or
// a mouse button (capture mode, the mouse's buttons). Until it is called, nothing is selected
// (asking for the permission only), and compatSelectedInput answers compatNoInput.
constexpr int compatAnyInputs = -1;
constexpr int compatNoInput = -2;
void compatSelectInput(int virtualKeyCode);
int compatSelectedInput();
