// The lines of a call trace, one for each platform call that the program makes,
// written alike by the scripted platform and by the recorder of the
// real one, so that one table of expected traces serves both.
//
// Values that a platform chooses for itself are written as names, given by the
// platform's Names: handles (hinstance, hwnd1, hdc1, hglrc1, ..., prevdc and
// prevglrc for a pair that was current before the program), the class atom
// ("atom") and the pixel format index that ChoosePixelFormat returned for a
// device context (format1 for hdc1). Everything else is written as it is.
#pragma once

#include "platform/platform.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace calls {

constexpr std::size_t kLineLength = 640;

// One line of the trace, built piece by piece; cut short rather than overrun.
struct Line {
    char text[kLineLength] = {};
    std::size_t used = 0;

    void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text + used, sizeof text - used, format, args);
        va_end(args);
        if (n > 0)
            used = std::min(sizeof text - 1, used + static_cast<std::size_t>(n));
    }

    void String(const char* s) {
        if (s == nullptr)
            Add("0");
        else
            Add("\"%s\"", s);
    }
};

// How a platform names the values that it chooses. Its implementations are
// constant-initialised globals with nothing to destroy, so that they serve
// the calls made during exit processing too.
class Names {
  public:
    // A handle's name, or 0 for null, or the number of one it does not know.
    virtual void Handle(Line& line, std::uintptr_t value) const = 0;
    // formatN when format is what ChoosePixelFormat returned for hdcN.
    virtual void PixelFormat(Line& line, std::uintptr_t hdc, int format) const = 0;
    // Whether a window procedure is the platform's DefWindowProcA.
    virtual bool IsDefWindowProc(WNDPROC proc) const = 0;

  protected:
    ~Names() = default;
};

template <typename T> std::uintptr_t Value(T handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

inline void Class(Line& line, const Names& names, const WNDCLASSA* wc) {
    if (wc == nullptr) {
        line.Add("0");
        return;
    }
    line.Add("{style=%#x lpfnWndProc=", static_cast<unsigned>(wc->style));
    if (names.IsDefWindowProc(wc->lpfnWndProc))
        line.Add("DefWindowProcA");
    else
        line.Add("%s", wc->lpfnWndProc == nullptr ? "0" : "other");
    line.Add(" cbClsExtra=%d cbWndExtra=%d hInstance=", wc->cbClsExtra, wc->cbWndExtra);
    names.Handle(line, Value(wc->hInstance));
    line.Add(" hIcon=");
    names.Handle(line, Value(wc->hIcon));
    line.Add(" hCursor=");
    names.Handle(line, Value(wc->hCursor));
    line.Add(" hbrBackground=");
    names.Handle(line, Value(wc->hbrBackground));
    line.Add(" lpszMenuName=");
    line.String(wc->lpszMenuName);
    line.Add(" lpszClassName=");
    line.String(wc->lpszClassName);
    line.Add("}");
}

inline void PixelFormatDescriptor(Line& line, const PIXELFORMATDESCRIPTOR* p) {
    if (p == nullptr) {
        line.Add("0");
        return;
    }
    line.Add("{nSize=%u nVersion=%u dwFlags=%#x iPixelType=%u cColorBits=%u", p->nSize, p->nVersion,
             static_cast<unsigned>(p->dwFlags), p->iPixelType, p->cColorBits);
    line.Add(" cRedBits=%u cRedShift=%u cGreenBits=%u cGreenShift=%u", p->cRedBits, p->cRedShift,
             p->cGreenBits, p->cGreenShift);
    line.Add(" cBlueBits=%u cBlueShift=%u cAlphaBits=%u cAlphaShift=%u", p->cBlueBits,
             p->cBlueShift, p->cAlphaBits, p->cAlphaShift);
    line.Add(" cAccumBits=%u cAccumRedBits=%u cAccumGreenBits=%u cAccumBlueBits=%u", p->cAccumBits,
             p->cAccumRedBits, p->cAccumGreenBits, p->cAccumBlueBits);
    line.Add(" cAccumAlphaBits=%u cDepthBits=%u cStencilBits=%u cAuxBuffers=%u", p->cAccumAlphaBits,
             p->cDepthBits, p->cStencilBits, p->cAuxBuffers);
    line.Add(" iLayerType=%u bReserved=%u dwLayerMask=%#x dwVisibleMask=%#x dwDamageMask=%#x}",
             p->iLayerType, p->bReserved, static_cast<unsigned>(p->dwLayerMask),
             static_cast<unsigned>(p->dwVisibleMask), static_cast<unsigned>(p->dwDamageMask));
}

// Calls whose arguments and result are all handles (or a boolean), written as
// NAME(h1, h2, ...) = result.
inline Line HandleCall(const Names& names, const char* name,
                       std::initializer_list<std::uintptr_t> args) {
    Line line;
    line.Add("%s(", name);
    bool first = true;
    for (std::uintptr_t arg : args) {
        line.Add("%s", first ? "" : ", ");
        names.Handle(line, arg);
        first = false;
    }
    line.Add(") = ");
    return line;
}

inline Line RegisterClassA(const Names& names, const WNDCLASSA* wc, ATOM atom) {
    Line line;
    line.Add("RegisterClassA(");
    Class(line, names, wc);
    line.Add(") = %s", atom == 0 ? "0" : "atom");
    return line;
}

inline Line UnregisterClassA(const Names& names, LPCSTR name, HINSTANCE instance, BOOL result) {
    Line line;
    line.Add("UnregisterClassA(");
    line.String(name);
    line.Add(", ");
    names.Handle(line, Value(instance));
    line.Add(") = %d", result);
    return line;
}

inline Line CreateWindowExA(const Names& names, DWORD exStyle, LPCSTR className, LPCSTR windowName,
                            DWORD style, int x, int y, int width, int height, HWND parent,
                            HMENU menu, HINSTANCE instance, LPVOID param, HWND result) {
    Line line;
    line.Add("CreateWindowExA(%#x, ", static_cast<unsigned>(exStyle));
    line.String(className);
    line.Add(", ");
    line.String(windowName);
    line.Add(", %#x, %d, %d, %d, %d, ", static_cast<unsigned>(style), x, y, width, height);
    names.Handle(line, Value(parent));
    line.Add(", ");
    names.Handle(line, Value(menu));
    line.Add(", ");
    names.Handle(line, Value(instance));
    line.Add(", %s) = ", param == nullptr ? "0" : "ptr");
    names.Handle(line, Value(result));
    return line;
}

inline Line GetDC(const Names& names, HWND hWnd, HDC result) {
    Line line = HandleCall(names, "GetDC", {Value(hWnd)});
    names.Handle(line, Value(result));
    return line;
}

inline Line ReleaseDC(const Names& names, HWND hWnd, HDC hDC, int result) {
    Line line = HandleCall(names, "ReleaseDC", {Value(hWnd), Value(hDC)});
    line.Add("%d", result);
    return line;
}

inline Line DestroyWindow(const Names& names, HWND hWnd, BOOL result) {
    Line line = HandleCall(names, "DestroyWindow", {Value(hWnd)});
    line.Add("%d", result);
    return line;
}

inline Line ChoosePixelFormat(const Names& names, HDC hdc, const PIXELFORMATDESCRIPTOR* pfd,
                              int format) {
    Line line;
    line.Add("ChoosePixelFormat(");
    names.Handle(line, Value(hdc));
    line.Add(", ");
    PixelFormatDescriptor(line, pfd);
    line.Add(") = ");
    names.PixelFormat(line, Value(hdc), format);
    return line;
}

inline Line SetPixelFormat(const Names& names, HDC hdc, int format,
                           const PIXELFORMATDESCRIPTOR* pfd, BOOL result) {
    Line line;
    line.Add("SetPixelFormat(");
    names.Handle(line, Value(hdc));
    line.Add(", ");
    names.PixelFormat(line, Value(hdc), format);
    line.Add(", ");
    PixelFormatDescriptor(line, pfd);
    line.Add(") = %d", result);
    return line;
}

inline Line wglCreateContext(const Names& names, HDC hdc, HGLRC result) {
    Line line = HandleCall(names, "wglCreateContext", {Value(hdc)});
    names.Handle(line, Value(result));
    return line;
}

inline Line wglDeleteContext(const Names& names, HGLRC hglrc, BOOL result) {
    Line line = HandleCall(names, "wglDeleteContext", {Value(hglrc)});
    line.Add("%d", result);
    return line;
}

inline Line wglShareLists(const Names& names, HGLRC shared, HGLRC joining, BOOL result) {
    Line line = HandleCall(names, "wglShareLists", {Value(shared), Value(joining)});
    line.Add("%d", result);
    return line;
}

inline Line wglMakeCurrent(const Names& names, HDC hdc, HGLRC hglrc, BOOL result) {
    Line line = HandleCall(names, "wglMakeCurrent", {Value(hdc), Value(hglrc)});
    line.Add("%d", result);
    return line;
}

inline Line wglGetCurrentDC(const Names& names, HDC result) {
    Line line = HandleCall(names, "wglGetCurrentDC", {});
    names.Handle(line, Value(result));
    return line;
}

inline Line wglGetCurrentContext(const Names& names, HGLRC result) {
    Line line = HandleCall(names, "wglGetCurrentContext", {});
    names.Handle(line, Value(result));
    return line;
}

// written: whether the call wrote *params, which then holds value.
inline Line glGetIntegerv(GLenum pname, const GLint* params, bool written, GLint value) {
    Line line;
    line.Add("glGetIntegerv(0x%04x, %s) wrote ", pname, params == nullptr ? "0" : "ptr");
    if (written)
        line.Add("%d", value);
    else
        line.Add("nothing");
    return line;
}

inline Line glGetError(GLenum error) {
    Line line;
    line.Add("glGetError() = 0x%04x", error);
    return line;
}

inline Line gluErrorString(GLenum code, const GLubyte* text) {
    Line line;
    line.Add("gluErrorString(0x%04x) = ", code);
    line.String(reinterpret_cast<const char*>(text));
    return line;
}

} // namespace calls
