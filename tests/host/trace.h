// The expected call traces of the program on the scripted platform, built from
// the pieces that a run is made of.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace trace {

using Lines = std::vector<std::string>;

// Every member of the class that the program registers.
inline const std::string kClass =
    "{style=0x20 lpfnWndProc=DefWindowProcA cbClsExtra=0 cbWndExtra=0 hInstance=hinstance "
    "hIcon=0 hCursor=0 hbrBackground=0 lpszMenuName=0 lpszClassName=\"DummyWindowClassName\"}";

// Every member of the pixel format that the program asks for.
inline const std::string kPixelFormat =
    "{nSize=40 nVersion=1 dwFlags=0x25 iPixelType=0 cColorBits=24 cRedBits=8 cRedShift=0 "
    "cGreenBits=8 cGreenShift=0 cBlueBits=8 cBlueShift=0 cAlphaBits=8 cAlphaShift=0 cAccumBits=0 "
    "cAccumRedBits=0 cAccumGreenBits=0 cAccumBlueBits=0 cAccumAlphaBits=0 cDepthBits=24 "
    "cStencilBits=0 cAuxBuffers=0 iLayerType=0 bReserved=0 dwLayerMask=0 dwVisibleMask=0 "
    "dwDamageMask=0}";

inline const std::string kRegister = "RegisterClassA(" + kClass + ") = atom";
inline const std::string kUnregister = "UnregisterClassA(\"DummyWindowClassName\", hinstance) = 1";

inline std::string N(const char* name, int n) {
    return name + std::to_string(n);
}

inline std::string CreateWindow(int n) {
    return "CreateWindowExA(0, \"DummyWindowClassName\", \"\", 0x80000000, 0, 0, 0, 0, 0, 0, "
           "hinstance, 0) = " +
           (n == 0 ? std::string("0") : N("hwnd", n));
}
inline std::string GetDC(int n, bool ok = true) {
    return "GetDC(" + N("hwnd", n) + ") = " + (ok ? N("hdc", n) : "0");
}
inline std::string ChoosePixelFormat(int n, bool ok = true) {
    return "ChoosePixelFormat(" + N("hdc", n) + ", " + kPixelFormat +
           ") = " + (ok ? N("format", n) : "0");
}
inline std::string SetPixelFormat(int n, bool ok = true) {
    return "SetPixelFormat(" + N("hdc", n) + ", " + N("format", n) + ", " + kPixelFormat +
           ") = " + (ok ? "1" : "0");
}
inline std::string CreateContext(int n, bool ok = true) {
    return "wglCreateContext(" + N("hdc", n) + ") = " + (ok ? N("hglrc", n) : "0");
}

// What Create acquires for context n, in order; the secondary also joins the
// primary's display lists.
inline Lines Create(int n) {
    Lines lines = {CreateWindow(n), GetDC(n), ChoosePixelFormat(n), SetPixelFormat(n),
                   CreateContext(n)};
    if (n == 2)
        lines.push_back("wglShareLists(hglrc1, hglrc2) = 1");
    return lines;
}

// What Destroy releases for context n: rendering context, device context and
// window, as far as held.
enum class Held { Window, DeviceContext, All };
inline Lines Destroy(int n, Held held = Held::All) {
    Lines lines;
    if (held == Held::All)
        lines.push_back("wglDeleteContext(" + N("hglrc", n) + ") = 1");
    if (held != Held::Window)
        lines.push_back("ReleaseDC(" + N("hwnd", n) + ", " + N("hdc", n) + ") = 1");
    lines.push_back("DestroyWindow(" + N("hwnd", n) + ") = 1");
    return lines;
}

inline const Lines kNothingCurrent = {"wglGetCurrentDC() = 0", "wglGetCurrentContext() = 0"};
inline const Lines kPrevCurrent = {"wglGetCurrentDC() = prevdc",
                                   "wglGetCurrentContext() = prevglrc"};
inline const std::string kBind = "wglMakeCurrent(hdc2, hglrc2) = 1";
inline const std::string kQuery = "glGetIntegerv(0x0d36, ptr) wrote 32";
inline const std::string kNoError = "glGetError() = 0x0000";
inline const std::string kUnbind = "wglMakeCurrent(0, 0) = 1";
inline const std::string kReturned = "WinMain returned 0";

inline Lines Join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline std::string Text(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

} // namespace trace
