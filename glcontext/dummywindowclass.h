// The window class from which the hidden OpenGL windows are made, registered
// once per run, and the module state that the window code shares.
#pragma once

#include "platform/platform.h"

// Name of the registered class; null while the class is not registered, so it
// doubles as the registration flag.
extern const char* g_windowClassName;

// The program's instance handle, stored by WinMain before anything else runs.
extern HINSTANCE g_hInstance;

// Registers the class unless it is registered already. True when the class is
// registered on return.
bool RegisterDummyWindowClass();

// Unregisters the class if it is registered.
void UnregisterDummyWindowClass();
