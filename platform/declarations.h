// The Windows, OpenGL and GLU declarations that the program uses, for building
// its sources off Windows. It declares only what the program needs, with the
// same names, and with member types sized as on Windows so that the structures
// keep their Windows sizes (PIXELFORMATDESCRIPTOR is 40 bytes). The functions
// are defined by whatever the build links in.
#pragma once

#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using ATOM = WORD;
using LPCSTR = const char*;
using LPSTR = char*;
using LPVOID = void*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Distinct opaque handle types, as with the SDK's STRICT handles.
#define DECLARE_HANDLE_TYPE(name)                                                                  \
    struct name##__;                                                                               \
    using name = name##__*
DECLARE_HANDLE_TYPE(HINSTANCE);
DECLARE_HANDLE_TYPE(HWND);
DECLARE_HANDLE_TYPE(HDC);
DECLARE_HANDLE_TYPE(HGLRC);
DECLARE_HANDLE_TYPE(HMENU);
DECLARE_HANDLE_TYPE(HICON);
DECLARE_HANDLE_TYPE(HBRUSH);
#undef DECLARE_HANDLE_TYPE
using HCURSOR = HICON;

#define FALSE 0
#define TRUE 1

#define CS_OWNDC 0x0020u
#define WS_POPUP 0x80000000u

#define PFD_DOUBLEBUFFER 0x00000001u
#define PFD_DRAW_TO_WINDOW 0x00000004u
#define PFD_SUPPORT_OPENGL 0x00000020u
#define PFD_TYPE_RGBA 0
#define PFD_MAIN_PLANE 0

using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

struct PIXELFORMATDESCRIPTOR {
    WORD nSize;
    WORD nVersion;
    DWORD dwFlags;
    BYTE iPixelType;
    BYTE cColorBits;
    BYTE cRedBits;
    BYTE cRedShift;
    BYTE cGreenBits;
    BYTE cGreenShift;
    BYTE cBlueBits;
    BYTE cBlueShift;
    BYTE cAlphaBits;
    BYTE cAlphaShift;
    BYTE cAccumBits;
    BYTE cAccumRedBits;
    BYTE cAccumGreenBits;
    BYTE cAccumBlueBits;
    BYTE cAccumAlphaBits;
    BYTE cDepthBits;
    BYTE cStencilBits;
    BYTE cAuxBuffers;
    BYTE iLayerType;
    BYTE bReserved;
    DWORD dwLayerMask;
    DWORD dwVisibleMask;
    DWORD dwDamageMask;
};
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40,
              "PIXELFORMATDESCRIPTOR must keep its Windows size");

using GLenum = unsigned int;
using GLint = int;
using GLubyte = unsigned char;

#define GL_NO_ERROR 0
#define GL_INVALID_ENUM 0x0500
#define GL_MODELVIEW_STACK_DEPTH 0x0BA3
#define GL_MAX_MODELVIEW_STACK_DEPTH 0x0D36

extern "C" {
// USER32
ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass);
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle,
                            int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                            HINSTANCE hInstance, LPVOID lpParam);
HDC WINAPI GetDC(HWND hWnd);
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
BOOL WINAPI DestroyWindow(HWND hWnd);

// GDI32
int WINAPI ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* ppfd);
BOOL WINAPI SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* ppfd);

// OPENGL32: WGL
HGLRC WINAPI wglCreateContext(HDC hdc);
BOOL WINAPI wglDeleteContext(HGLRC hglrc);
BOOL WINAPI wglShareLists(HGLRC hglrc1, HGLRC hglrc2);
BOOL WINAPI wglMakeCurrent(HDC hdc, HGLRC hglrc);
HDC WINAPI wglGetCurrentDC(void);
HGLRC WINAPI wglGetCurrentContext(void);

// OPENGL32: OpenGL
void APIENTRY glGetIntegerv(GLenum pname, GLint* params);
GLenum APIENTRY glGetError(void);

// GLU32
const GLubyte* APIENTRY gluErrorString(GLenum errCode);

// The program's entry function, called by the start-up code.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd);
}
