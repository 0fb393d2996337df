// An OpenGL rendering context on a hidden window of its own.
#pragma once

#include "glcontext/dummywindowclass.h"
#include "platform/platform.h"

// Owns a hidden popup window of the dummy class, that window's device context
// and one rendering context created on it. The previously current pair saved by
// MakeCurrent is borrowed, never released.
class GLContext {
  public:
    GLContext() = default;
    ~GLContext();

    GLContext(const GLContext&) = delete;
    GLContext& operator=(const GLContext&) = delete;

    // Creates the window, its device context, the pixel format and the
    // rendering context; with share set, joins g_primaryContext's display
    // lists. On failure the instance holds nothing.
    bool Create(int width, int height, bool share);

    // Saves the thread's current pair and binds this instance's pair.
    bool MakeCurrent();

    // Leaves no context current, then rebinds the pair saved by MakeCurrent.
    void Release();

    // Releases everything the instance owns; safe to call any number of times.
    void Destroy();

  private:
    HDC hDC = nullptr;
    HDC hPrevDC = nullptr;
    HGLRC hGLRC = nullptr;
    HGLRC hPrevGLRC = nullptr;
    HWND hWnd = nullptr;
};

// The context whose display lists every sharing Create joins.
extern GLContext g_primaryContext;

// The context that joins the primary's lists and that the test run binds.
extern GLContext g_secondaryContext;
