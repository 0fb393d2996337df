// The one header through which the program reaches the window manager, GDI,
// WGL, OpenGL and GLU. On Windows these are the SDK's own declarations; on
// any other system the project's stand-in declares the same names so that the
// program's sources build unchanged against a scripted fake.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <GL/gl.h>
#include <GL/glu.h>
#else
#include "standin.h"
#endif
