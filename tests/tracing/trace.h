// The expected call traces of the program, built from the pieces that a run is
// made of. Whatever a global here is built from is a constant, so that no
// global depends on the order in which others are initialised.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace trace {

using Lines = std::vector<std::string>;

// Every member of the class that the program registers.
inline constexpr char kClass[] =
    "{style=0x20 lpfnWndProc=DefWindowProcA cbClsExtra=0 cbWndExtra=0 hInstance=hinstance "
    "hIcon=0 hCursor=0 hbrBackground=0 lpszMenuName=0 lpszClassName=\"DummyWindowClassName\"}";

// Every member of the pixel format that the program asks for.
inline constexpr char kPixelFormat[] =
    "{nSize=40 nVersion=1 dwFlags=0x25 iPixelType=0 cColorBits=24 cRedBits=8 cRedShift=0 "
    "cGreenBits=8 cGreenShift=0 cBlueBits=8 cBlueShift=0 cAlphaBits=8 cAlphaShift=0 cAccumBits=0 "
    "cAccumRedBits=0 cAccumGreenBits=0 cAccumBlueBits=0 cAccumAlphaBits=0 cDepthBits=24 "
    "cStencilBits=0 cAuxBuffers=0 iLayerType=0 bReserved=0 dwLayerMask=0 dwVisibleMask=0 "
    "dwDamageMask=0}";

// RegisterClassA for the class, and what it returned.
inline std::string Register(bool ok) {
    return std::string("RegisterClassA(") + kClass + ") = " + (ok ? "atom" : "0");
}

inline const std::string kRegister = Register(true);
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

// A recorded trace as the expected lines would have it: where an expected line
// ends in " = *" (any result will do), the recorded line at the same place
// takes that ending too, if it is the same call.
inline std::string AsExpected(const Lines& expected, const std::string& recorded) {
    static const std::string kAnyResult = " = *";
    std::string text;
    std::size_t start = 0;
    for (std::size_t i = 0; start < recorded.size(); ++i) {
        std::size_t end = recorded.find('\n', start);
        if (end == std::string::npos)
            end = recorded.size();
        std::string line = recorded.substr(start, end - start);
        if (i < expected.size() && expected[i].size() >= kAnyResult.size() &&
            expected[i].compare(expected[i].size() - kAnyResult.size(), kAnyResult.size(),
                                kAnyResult) == 0) {
            const std::size_t call = expected[i].size() - kAnyResult.size();
            const std::size_t result = line.rfind(" = ");
            if (result == call && line.compare(0, call, expected[i], 0, call) == 0)
                line = expected[i];
        }
        text += line;
        if (end < recorded.size())
            text += '\n';
        start = end + 1;
    }
    return text;
}

inline std::string Text(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

} // namespace trace
