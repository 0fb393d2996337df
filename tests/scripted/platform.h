// The scripted platform: the window manager, GDI, WGL, OpenGL and GLU as the
// host tests script them.
//
// It hands out distinct non-null handles, keeps just enough state to behave
// like the real platform (which windows, device contexts and rendering
// contexts exist, which pair is current), and records every call with its
// arguments and result as one line of a trace. Handles appear in the trace by
// name: hinstance, hwnd1, hdc1, hglrc1, ..., and prevdc/prevglrc for the pair
// that a script can make current before the program starts.
//
// It allocates nothing on the heap, so that a program built on it can be
// checked for allocations of its own.
#pragma once

#include "platform/platform.h"

namespace scripted {

struct Script {
    // Fail the failAt-th call (counting from 1) of the function named failCall:
    // return its failure value (null, 0 or FALSE; nothing written for
    // glGetIntegerv, no text for gluErrorString) and change no state.
    const char* failCall = nullptr;
    int failAt = 0;
    // Start with prevdc/prevglrc current on the thread.
    bool currentPairAtStart = false;
    // An error that OpenGL has recorded, reported by the next glGetError.
    GLenum glError = GL_NO_ERROR;
};

// What glGetIntegerv reports for GL_MAX_MODELVIEW_STACK_DEPTH.
constexpr GLint kMaxModelviewStackDepth = 32;

// What ChoosePixelFormat returns: not 1, so that a caller passing a fixed
// index instead of the chosen one shows in the trace.
constexpr int kPixelFormatIndex = 7;

// Forgets all state and the trace, and follows the given script from now on.
void Reset(const Script& script);

// Writes each trace line to this file descriptor as it is recorded (-1: none).
void EchoTo(int fd);

// Appends a line of the caller's own to the trace.
void Note(const char* line);

int TraceSize();
const char* TraceLine(int index);

HINSTANCE Instance();

} // namespace scripted
