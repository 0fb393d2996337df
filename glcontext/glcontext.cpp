#include "glcontext/glcontext.h"

#include <cstdio>

namespace {

const char* const kDummyWindowClassName = "DummyWindowClassName";

// A fixed format: RGBA, 24-bit colour with 8-bit alpha, 24-bit depth, double
// buffered, drawable to a window through OpenGL.
PIXELFORMATDESCRIPTOR MakePixelFormatDescriptor() {
    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.nSize = sizeof(PIXELFORMATDESCRIPTOR);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    pfd.cRedBits = 8;
    pfd.cGreenBits = 8;
    pfd.cBlueBits = 8;
    pfd.cAlphaBits = 8;
    pfd.cDepthBits = 24;
    pfd.iLayerType = PFD_MAIN_PLANE;
    return pfd;
}

} // namespace

const char* g_windowClassName = nullptr;
HINSTANCE g_hInstance = nullptr;

// Defined in this order so that exit processing destroys the secondary first.
GLContext g_primaryContext;
GLContext g_secondaryContext;

bool RegisterDummyWindowClass() {
    if (g_windowClassName != nullptr) {
        return true;
    }

    g_windowClassName = kDummyWindowClassName;

    WNDCLASSA wc = {};
    // Each window keeps one private device context, which the pixel format and
    // the rendering context are bound to for the window's lifetime.
    wc.style = CS_OWNDC;
    // The windows are never shown and no message loop runs: default handling
    // of whatever the window manager sends is all they need.
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = g_hInstance;
    wc.lpszClassName = g_windowClassName;

    if (RegisterClassA(&wc) == 0) {
        g_windowClassName = nullptr;
        return false;
    }
    return true;
}

void UnregisterDummyWindowClass() {
    if (g_windowClassName == nullptr) {
        return;
    }

    UnregisterClassA(g_windowClassName, g_hInstance);
    g_windowClassName = nullptr;
}

GLContext::~GLContext() {
    Destroy();
}

bool GLContext::Create(int width, int height, bool share) {
    // WS_POPUP alone: no caption, no border, and never visible.
    hWnd = CreateWindowExA(0, g_windowClassName, "", WS_POPUP, 0, 0, width, height, nullptr,
                           nullptr, g_hInstance, nullptr);
    if (hWnd == nullptr) {
        Destroy();
        return false;
    }

    hDC = GetDC(hWnd);
    if (hDC == nullptr) {
        Destroy();
        return false;
    }

    const PIXELFORMATDESCRIPTOR pfd = MakePixelFormatDescriptor();
    const int format = ChoosePixelFormat(hDC, &pfd);
    if (format == 0 || SetPixelFormat(hDC, format, &pfd) == FALSE) {
        Destroy();
        return false;
    }

    hGLRC = wglCreateContext(hDC);
    if (hGLRC == nullptr) {
        Destroy();
        return false;
    }

    if (share && wglShareLists(g_primaryContext.hGLRC, hGLRC) == FALSE) {
        Destroy();
        return false;
    }
    return true;
}

bool GLContext::MakeCurrent() {
    hPrevDC = wglGetCurrentDC();
    hPrevGLRC = wglGetCurrentContext();

    if (wglMakeCurrent(hDC, hGLRC) != TRUE) {
        // Put back whatever the thread had bound; with a null pair this leaves
        // no context current.
        wglMakeCurrent(hPrevDC, hPrevGLRC);
        return false;
    }
    return true;
}

void GLContext::Release() {
    wglMakeCurrent(nullptr, nullptr);

    if (hPrevGLRC != nullptr && hPrevDC != nullptr) {
        if (wglMakeCurrent(hPrevDC, hPrevGLRC) == FALSE) {
            std::printf("GLContext::Release() - failed\n");
        }
    }
}

void GLContext::Destroy() {
    // Reverse order of acquisition: rendering context, device context, window.
    if (hGLRC != nullptr) {
        wglDeleteContext(hGLRC);
        hGLRC = nullptr;
    }
    if (hDC != nullptr) {
        ReleaseDC(hWnd, hDC);
        hDC = nullptr;
    }
    if (hWnd != nullptr) {
        DestroyWindow(hWnd);
        hWnd = nullptr;
    }
}
