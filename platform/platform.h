// The one header through which the program reaches the window manager, GDI,
// WGL, OpenGL and GLU. On Windows these are the SDK's own declarations; on
// any other system the project's own (declarations.h) give the same names, so
// that the program's sources build unchanged against the scripted platform.
#pragma once

#if defined(_WIN32)
// The system's own printf, from msvcrt, rather than the MinGW runtime's
// replacement, which would link some 28 KB of formatting code into the
// executable. The build asks for it (__USE_MINGW_ANSI_STDIO=0), but
// libstdc++'s headers switch the replacement back on: include the C header
// here, before any C++ library header can.
#include <stdio.h>
#include <windows.h>
#include <GL/gl.h>
#include <GL/glu.h>
#else
#include "declarations.h"
#endif
