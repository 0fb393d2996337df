/*
 * Plays the part of the window manager, GDI, WGL, OpenGL and GLU with plain bookkeeping, so that a
 * program's calls can be traced and made to fail on demand. A platform function writes its
 * arguments into a Line, checks the handles against g_state, changes that state on success, adds
 * the result and hands the finished text to Record. Most of them first ask ScriptedFailure whether
 * the script loaded by Reset fails this call. Reset starts a fresh run; afterwards the trace is
 * read with TraceSize and TraceLine, or followed live on the descriptor given to EchoTo.
 */
#include "fake/fakeplatform.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace fakeplatform {
namespace {

// Slot 0 is unused, so one run can make 15 windows and 15 rendering contexts; later creations
// return null.
constexpr int kMaxObjects = 16;
constexpr int kMaxLines = 256;
constexpr int kLineLength = 640;

// Handles are invented numbers that are never dereferenced. The bases lie 0x1000 apart and an
// index stays below 16, so a value belongs to one kind at most.
constexpr std::uintptr_t kInstanceValue = 0x400000;
constexpr std::uintptr_t kWindowBase = 0x1000;
constexpr std::uintptr_t kDeviceContextBase = 0x2000;
constexpr std::uintptr_t kRenderingContextBase = 0x3000;
// These two stand for a pair that was current before the program began. Their offset of 0xf00 is
// far above kMaxObjects, so IndexOf returns 0 for them and each check has to name them explicitly.
constexpr std::uintptr_t kPrevDeviceContext = 0x2f00;
constexpr std::uintptr_t kPrevRenderingContext = 0x3f00;
constexpr ATOM kClassAtom = 0xc001;

// Everything a run changes lives here, so that Reset can clear it with one assignment.
struct State {
    Script script;
    int echoFd = -1;

    char lines[kMaxLines][kLineLength];
    int lineCount = 0;

    // One entry for each function name seen by ScriptedFailure, with the calls counted so far.
    struct Counter {
        const char* name;
        int calls;
    } counters[32];
    int counterCount = 0;

    char className[64];
    bool classRegistered = false;

    // Index n stands for hwndN, hdcN and hglrcN (1-based; slot 0 unused). A
    // window's device context is its own, as with CS_OWNDC.
    int windowCount = 0;
    // These arrays are indexed by the window's number, since hdcN belongs to hwndN. A pixelFormat
    // of 0 means that none has been set.
    bool windowAlive[kMaxObjects];
    bool dcHeld[kMaxObjects];
    int pixelFormat[kMaxObjects];
    int contextCount = 0;
    bool contextAlive[kMaxObjects];

    // The pair bound to the thread; 0 in both means that no context is current.
    std::uintptr_t currentDC = 0;
    std::uintptr_t currentGLRC = 0;
    // The error that the next glGetError reports, provided that a context is current.
    GLenum pendingError = GL_NO_ERROR;
};

// Static storage zeroes the arrays that have no initializer, so even before the first Reset no
// object counts as alive.
State g_state;

template <typename Handle> std::uintptr_t Value(Handle handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

template <typename Handle> Handle Make(std::uintptr_t value) {
    return reinterpret_cast<Handle>(value);
}

// Index n of hwndN/hdcN/hglrcN, or 0 when the value is not one of them.
int IndexOf(std::uintptr_t value, std::uintptr_t base) {
    // With base 0x1000, the value 0x1003 gives 3, while 0x1000 itself and 0x1010 give 0. Null lies
    // below every base and gives 0 too.
    if (value > base && value < base + kMaxObjects)
        return static_cast<int>(value - base);
    return 0;
}

// Appends the name of a handle (or 0 for null) to a line being built.
struct Line {
    // Holds no valid string until the first Add, so a line has to be added to before it is
    // recorded.
    char text[kLineLength];
    std::size_t used = 0;

    // The format attribute lets the compiler check the arguments; it counts from 2 because the
    // hidden object pointer is argument 1.
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text + used, sizeof text - used, format, args);
        va_end(args);
        // The formatter returns the length the full text would have had, which can exceed the room
        // left. Capping at 639 keeps used on the terminator, so that later calls have one byte
        // left and add nothing.
        if (n > 0)
            used = std::min(sizeof text - 1, used + static_cast<std::size_t>(n));
    }

    // Names replace raw values so that traces read the same in every run and can be compared as
    // text. A value of no known kind is printed in hexadecimal.
    void Handle(std::uintptr_t value) {
        if (value == 0)
            Add("0");
        else if (value == kInstanceValue)
            Add("hinstance");
        else if (value == kPrevDeviceContext)
            Add("prevdc");
        else if (value == kPrevRenderingContext)
            Add("prevglrc");
        else if (int n = IndexOf(value, kWindowBase))
            Add("hwnd%d", n);
        else if (int m = IndexOf(value, kDeviceContextBase))
            Add("hdc%d", m);
        else if (int k = IndexOf(value, kRenderingContextBase))
            Add("hglrc%d", k);
        else
            Add("%#lx", static_cast<unsigned long>(value));
    }

    // Quotes tell an empty string, shown as "", from a null pointer, shown as 0.
    void String(const char* s) {
        if (s == nullptr)
            Add("0");
        else
            Add("\"%s\"", s);
    }
};

void Record(const char* text) {
    // Once 256 lines are stored, further ones are left out of the trace but are still echoed.
    if (g_state.lineCount < kMaxLines) {
        std::snprintf(g_state.lines[g_state.lineCount], kLineLength, "%s", text);
        ++g_state.lineCount;
    }
    if (g_state.echoFd >= 0) {
        // Unbuffered, so that calls made during exit processing are not lost.
        const std::size_t length = std::strlen(text);
        // The result is looked at only to stop after a failed write; the stored trace is not
        // affected.
        if (write(g_state.echoFd, text, length) < 0 || write(g_state.echoFd, "\n", 1) < 0)
            return;
    }
}

// Counts a call and tells whether the script fails this one.
bool ScriptedFailure(const char* name) {
    // The name is matched by content, and a new one gets the next free entry. The entry keeps the
    // pointer, which suits the string literals passed here.
    State::Counter* counter = nullptr;
    for (int i = 0; i < g_state.counterCount; ++i)
        if (std::strcmp(g_state.counters[i].name, name) == 0)
            counter = &g_state.counters[i];
    if (counter == nullptr && g_state.counterCount < 32) {
        counter = &g_state.counters[g_state.counterCount++];
        counter->name = name;
        counter->calls = 0;
    }
    // With the table full, a new name is not counted and its calls are not failed.
    if (counter == nullptr)
        return false;
    // Counting comes before the comparison, so failAt is 1-based: with failAt 2, the first call
    // passes, the second fails and the third passes again.
    ++counter->calls;
    return g_state.script.failCall != nullptr && std::strcmp(g_state.script.failCall, name) == 0 &&
           g_state.script.failAt == counter->calls;
}

void DescribeClass(Line& line, const WNDCLASSA* wc) {
    if (wc == nullptr) {
        line.Add("0");
        return;
    }
    line.Add("{style=%#x lpfnWndProc=", wc->style);
    // The handler is shown by name or as "other", since a printed address could differ from run to
    // run.
    if (wc->lpfnWndProc == &DefWindowProcA)
        line.Add("DefWindowProcA");
    else
        line.Add("%s", wc->lpfnWndProc == nullptr ? "0" : "other");
    line.Add(" cbClsExtra=%d cbWndExtra=%d hInstance=", wc->cbClsExtra, wc->cbWndExtra);
    line.Handle(Value(wc->hInstance));
    line.Add(" hIcon=");
    line.Handle(Value(wc->hIcon));
    line.Add(" hCursor=");
    line.Handle(Value(wc->hCursor));
    line.Add(" hbrBackground=");
    line.Handle(Value(wc->hbrBackground));
    line.Add(" lpszMenuName=");
    line.String(wc->lpszMenuName);
    line.Add(" lpszClassName=");
    line.String(wc->lpszClassName);
    line.Add("}");
}

// Writes out every field, including those left at zero, so that a change to any of them alters the
// trace.
void DescribePixelFormat(Line& line, const PIXELFORMATDESCRIPTOR* p) {
    if (p == nullptr) {
        line.Add("0");
        return;
    }
    line.Add("{nSize=%u nVersion=%u dwFlags=%#x iPixelType=%u cColorBits=%u", p->nSize, p->nVersion,
             p->dwFlags, p->iPixelType, p->cColorBits);
    line.Add(" cRedBits=%u cRedShift=%u cGreenBits=%u cGreenShift=%u", p->cRedBits, p->cRedShift,
             p->cGreenBits, p->cGreenShift);
    line.Add(" cBlueBits=%u cBlueShift=%u cAlphaBits=%u cAlphaShift=%u", p->cBlueBits,
             p->cBlueShift, p->cAlphaBits, p->cAlphaShift);
    line.Add(" cAccumBits=%u cAccumRedBits=%u cAccumGreenBits=%u cAccumBlueBits=%u", p->cAccumBits,
             p->cAccumRedBits, p->cAccumGreenBits, p->cAccumBlueBits);
    line.Add(" cAccumAlphaBits=%u cDepthBits=%u cStencilBits=%u cAuxBuffers=%u", p->cAccumAlphaBits,
             p->cDepthBits, p->cStencilBits, p->cAuxBuffers);
    line.Add(" iLayerType=%u bReserved=%u dwLayerMask=%#x dwVisibleMask=%#x dwDamageMask=%#x}",
             p->iLayerType, p->bReserved, p->dwLayerMask, p->dwVisibleMask, p->dwDamageMask);
}

// An index of 0 is turned down before the array is read, so null and foreign handles count as
// dead.
bool WindowAlive(std::uintptr_t hwnd) {
    const int n = IndexOf(hwnd, kWindowBase);
    return n != 0 && g_state.windowAlive[n];
}

// The earlier pair's device context counts as held throughout, which lets a program rebind it at
// any time. ContextAlive treats the matching rendering context the same way.
bool DeviceContextHeld(std::uintptr_t hdc) {
    const int n = IndexOf(hdc, kDeviceContextBase);
    return (n != 0 && g_state.dcHeld[n]) || hdc == kPrevDeviceContext;
}

bool ContextAlive(std::uintptr_t hglrc) {
    const int n = IndexOf(hglrc, kRenderingContextBase);
    return (n != 0 && g_state.contextAlive[n]) || hglrc == kPrevRenderingContext;
}

} // namespace

void Reset(const Script& script) {
    // The echo descriptor belongs to the process rather than to one run, so it is carried over the
    // clearing.
    const int echoFd = g_state.echoFd;
    // An empty initializer also zeroes the arrays, so numbering restarts at hwnd1 and hglrc1.
    g_state = State{};
    // The script's failCall is a pointer, so the name it points to must stay valid for as long as
    // the script is in use.
    g_state.script = script;
    g_state.echoFd = echoFd;
    g_state.pendingError = script.glError;
    if (script.currentPairAtStart) {
        g_state.currentDC = kPrevDeviceContext;
        g_state.currentGLRC = kPrevRenderingContext;
    }
}

// A negative descriptor turns the echo off.
void EchoTo(int fd) {
    g_state.echoFd = fd;
}

// Puts a line of the caller's own among the recorded calls, in the order in which they happen.
void Note(const char* line) {
    Record(line);
}

int TraceSize() {
    return g_state.lineCount;
}

// An index out of range gives an empty string. Otherwise the pointer leads into g_state, and the
// next Reset clears the text behind it.
const char* TraceLine(int index) {
    return index >= 0 && index < g_state.lineCount ? g_state.lines[index] : "";
}

// The value that UnregisterClassA insists on and that traces show as "hinstance".
HINSTANCE Instance() {
    return Make<HINSTANCE>(kInstanceValue);
}

} // namespace fakeplatform

using namespace fakeplatform;

extern "C" {

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
    Line line;
    line.Add("RegisterClassA(");
    DescribeClass(line, wc);
    ATOM atom = 0;
    // ScriptedFailure comes first in this condition, as in the other functions, so that a call is
    // counted even if its arguments are then refused.
    if (!ScriptedFailure("RegisterClassA") && wc != nullptr && wc->lpszClassName != nullptr &&
        !g_state.classRegistered) {
        // The name is copied, so later lookups do not depend on the caller's string. There is room
        // for one class: registering while one is registered returns 0.
        std::snprintf(g_state.className, sizeof g_state.className, "%s", wc->lpszClassName);
        g_state.classRegistered = true;
        atom = kClassAtom;
    }
    line.Add(") = %#x", atom);
    Record(line.text);
    return atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR name, HINSTANCE instance) {
    Line line;
    line.Add("UnregisterClassA(");
    line.String(name);
    line.Add(", ");
    line.Handle(Value(instance));
    BOOL result = FALSE;
    if (!ScriptedFailure("UnregisterClassA") && g_state.classRegistered && name != nullptr &&
        std::strcmp(name, g_state.className) == 0 && Value(instance) == kInstanceValue) {
        g_state.classRegistered = false;
        result = TRUE;
    }
    line.Add(") = %d", result);
    Record(line.text);
    return result;
}

// Takes no part in scripted failures; it leaves a line in the trace and returns 0.
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT msg, WPARAM, LPARAM) {
    Line line;
    line.Add("DefWindowProcA(");
    line.Handle(Value(hWnd));
    line.Add(", %#x) = 0", msg);
    Record(line.text);
    return 0;
}

HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param) {
    Line line;
    line.Add("CreateWindowExA(%#x, ", exStyle);
    line.String(className);
    line.Add(", ");
    line.String(windowName);
    line.Add(", %#x, %d, %d, %d, %d, ", style, x, y, width, height);
    line.Handle(Value(parent));
    line.Add(", ");
    line.Handle(Value(menu));
    line.Add(", ");
    line.Handle(Value(instance));
    // Shown only as null or not, because an address would make the trace vary.
    line.Add(", %s) = ", param == nullptr ? "0" : "ptr");
    std::uintptr_t hwnd = 0;
    if (!ScriptedFailure("CreateWindowExA") && className != nullptr && g_state.classRegistered &&
        std::strcmp(className, g_state.className) == 0 && g_state.windowCount + 1 < kMaxObjects) {
        // Numbers are not reused within a run: after hwnd1 is destroyed the next window is hwnd2,
        // so a stale handle stays recognisable.
        const int n = ++g_state.windowCount;
        g_state.windowAlive[n] = true;
        hwnd = kWindowBase + static_cast<std::uintptr_t>(n);
    }
    line.Handle(hwnd);
    Record(line.text);
    return Make<HWND>(hwnd);
}

HDC WINAPI GetDC(HWND hWnd) {
    Line line;
    line.Add("GetDC(");
    line.Handle(Value(hWnd));
    line.Add(") = ");
    std::uintptr_t hdc = 0;
    if (!ScriptedFailure("GetDC") && WindowAlive(Value(hWnd))) {
        // The device context takes its window's number, so asking again for the same window
        // returns the same handle.
        const int n = IndexOf(Value(hWnd), kWindowBase);
        g_state.dcHeld[n] = true;
        hdc = kDeviceContextBase + static_cast<std::uintptr_t>(n);
    }
    line.Handle(hdc);
    Record(line.text);
    return Make<HDC>(hdc);
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC) {
    Line line;
    line.Add("ReleaseDC(");
    line.Handle(Value(hWnd));
    line.Add(", ");
    line.Handle(Value(hDC));
    int result = 0;
    const int n = IndexOf(Value(hWnd), kWindowBase);
    // WindowAlive has already refused index 0 when the two numbers are compared, so a pair of
    // foreign handles cannot match as 0 and 0.
    if (!ScriptedFailure("ReleaseDC") && WindowAlive(Value(hWnd)) &&
        IndexOf(Value(hDC), kDeviceContextBase) == n && g_state.dcHeld[n]) {
        g_state.dcHeld[n] = false;
        result = 1;
    }
    line.Add(") = %d", result);
    Record(line.text);
    return result;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    Line line;
    line.Add("DestroyWindow(");
    line.Handle(Value(hWnd));
    BOOL result = FALSE;
    // Once the window is gone, ReleaseDC for it returns 0, so releasing in the wrong order shows
    // up in the trace.
    if (!ScriptedFailure("DestroyWindow") && WindowAlive(Value(hWnd))) {
        g_state.windowAlive[IndexOf(Value(hWnd), kWindowBase)] = false;
        result = TRUE;
    }
    line.Add(") = %d", result);
    Record(line.text);
    return result;
}

int WINAPI ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* pfd) {
    Line line;
    line.Add("ChoosePixelFormat(");
    line.Handle(Value(hdc));
    line.Add(", ");
    DescribePixelFormat(line, pfd);
    int format = 0;
    // One fixed index answers every usable request; the descriptor's contents are recorded but do
    // not affect the choice.
    if (!ScriptedFailure("ChoosePixelFormat") && DeviceContextHeld(Value(hdc)) && pfd != nullptr)
        format = kPixelFormatIndex;
    line.Add(") = %d", format);
    Record(line.text);
    return format;
}

BOOL WINAPI SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* pfd) {
    Line line;
    line.Add("SetPixelFormat(");
    line.Handle(Value(hdc));
    line.Add(", %d, ", format);
    DescribePixelFormat(line, pfd);
    BOOL result = FALSE;
    const int n = IndexOf(Value(hdc), kDeviceContextBase);
    // Accepts only the index that ChoosePixelFormat hands out, and only for a device context
    // obtained from GetDC. The format set here is what wglCreateContext later looks for.
    if (!ScriptedFailure("SetPixelFormat") && n != 0 && g_state.dcHeld[n] &&
        format == kPixelFormatIndex) {
        g_state.pixelFormat[n] = format;
        result = TRUE;
    }
    line.Add(") = %d", result);
    Record(line.text);
    return result;
}

HGLRC WINAPI wglCreateContext(HDC hdc) {
    Line line;
    line.Add("wglCreateContext(");
    line.Handle(Value(hdc));
    line.Add(") = ");
    std::uintptr_t hglrc = 0;
    const int n = IndexOf(Value(hdc), kDeviceContextBase);
    // A rendering context needs a device context whose pixel format is set.
    if (!ScriptedFailure("wglCreateContext") && n != 0 && g_state.dcHeld[n] &&
        g_state.pixelFormat[n] != 0 && g_state.contextCount + 1 < kMaxObjects) {
        const int k = ++g_state.contextCount;
        g_state.contextAlive[k] = true;
        hglrc = kRenderingContextBase + static_cast<std::uintptr_t>(k);
    }
    line.Handle(hglrc);
    Record(line.text);
    return Make<HGLRC>(hglrc);
}

BOOL WINAPI wglDeleteContext(HGLRC hglrc) {
    Line line;
    line.Add("wglDeleteContext(");
    line.Handle(Value(hglrc));
    BOOL result = FALSE;
    const int k = IndexOf(Value(hglrc), kRenderingContextBase);
    if (!ScriptedFailure("wglDeleteContext") && k != 0 && g_state.contextAlive[k]) {
        g_state.contextAlive[k] = false;
        // Deleting the current context leaves the thread with none.
        if (g_state.currentGLRC == Value(hglrc)) {
            g_state.currentGLRC = 0;
            g_state.currentDC = 0;
        }
        result = TRUE;
    }
    line.Add(") = %d", result);
    Record(line.text);
    return result;
}

BOOL WINAPI wglShareLists(HGLRC shared, HGLRC joining) {
    Line line;
    line.Add("wglShareLists(");
    line.Handle(Value(shared));
    line.Add(", ");
    line.Handle(Value(joining));
    BOOL result = FALSE;
    // No lists are modelled, so success shows only in the result. A null handle on either side
    // fails, as does sharing a context with itself.
    if (!ScriptedFailure("wglShareLists") && ContextAlive(Value(shared)) &&
        ContextAlive(Value(joining)) && shared != joining)
        result = TRUE;
    line.Add(") = %d", result);
    Record(line.text);
    return result;
}

BOOL WINAPI wglMakeCurrent(HDC hdc, HGLRC hglrc) {
    Line line;
    line.Add("wglMakeCurrent(");
    line.Handle(Value(hdc));
    line.Add(", ");
    line.Handle(Value(hglrc));
    BOOL result = FALSE;
    if (!ScriptedFailure("wglMakeCurrent")) {
        // A null pair unbinds. If just one of the two is null, neither branch applies and the call
        // fails.
        if (hdc == nullptr && hglrc == nullptr) {
            g_state.currentDC = 0;
            g_state.currentGLRC = 0;
            result = TRUE;
        } else if (DeviceContextHeld(Value(hdc)) && ContextAlive(Value(hglrc))) {
            // Reached only when both handles are valid, so a failed call leaves the earlier
            // binding in place.
            g_state.currentDC = Value(hdc);
            g_state.currentGLRC = Value(hglrc);
            result = TRUE;
        }
    }
    line.Add(") = %d", result);
    Record(line.text);
    return result;
}

HDC WINAPI wglGetCurrentDC(void) {
    // A scripted failure reports no device context, while the binding itself stays as it was.
    const std::uintptr_t hdc = ScriptedFailure("wglGetCurrentDC") ? 0 : g_state.currentDC;
    Line line;
    line.Add("wglGetCurrentDC() = ");
    line.Handle(hdc);
    Record(line.text);
    return Make<HDC>(hdc);
}

HGLRC WINAPI wglGetCurrentContext(void) {
    const std::uintptr_t hglrc = ScriptedFailure("wglGetCurrentContext") ? 0 : g_state.currentGLRC;
    Line line;
    line.Add("wglGetCurrentContext() = ");
    line.Handle(hglrc);
    Record(line.text);
    return Make<HGLRC>(hglrc);
}

void APIENTRY glGetIntegerv(GLenum pname, GLint* params) {
    Line line;
    line.Add("glGetIntegerv(0x%04x, %s) wrote ", pname, params == nullptr ? "0" : "ptr");
    // OpenGL calls do nothing while no context is current.
    GLint value = 0;
    // Worked out before pname is looked at, so the call is counted even for a name that is not
    // supported.
    bool writes =
        !ScriptedFailure("glGetIntegerv") && g_state.currentGLRC != 0 && params != nullptr;
    if (pname == GL_MAX_MODELVIEW_STACK_DEPTH)
        value = kMaxModelviewStackDepth;
    else if (pname == GL_MODELVIEW_STACK_DEPTH)
        value = 1;
    else
        writes = false;
    if (writes) {
        *params = value;
        line.Add("%d", value);
    } else {
        line.Add("nothing");
    }
    Record(line.text);
}

GLenum APIENTRY glGetError(void) {
    GLenum error = GL_NO_ERROR;
    // Reading an error clears it, so a second call returns GL_NO_ERROR. With no context current
    // the pending error is kept for later.
    if (g_state.currentGLRC != 0) {
        error = g_state.pendingError;
        g_state.pendingError = GL_NO_ERROR;
    }
    Line line;
    line.Add("glGetError() = 0x%04x", error);
    Record(line.text);
    return error;
}

const GLubyte* APIENTRY gluErrorString(GLenum code) {
    // Stays null for a scripted failure and for codes outside the switch, which lets a caller's
    // handling of a null text be exercised.
    const char* text = nullptr;
    if (!ScriptedFailure("gluErrorString")) {
        switch (code) {
        case GL_NO_ERROR:
            text = "no error";
            break;
        case GL_INVALID_ENUM:
            text = "invalid enumerant";
            break;
        case 0x0501:
            text = "invalid value";
            break;
        case 0x0502:
            text = "invalid operation";
            break;
        case 0x0505:
            text = "out of memory";
            break;
        default:
            break;
        }
    }
    Line line;
    line.Add("gluErrorString(0x%04x) = ", code);
    line.String(text);
    Record(line.text);
    return reinterpret_cast<const GLubyte*>(text);
}

} // extern "C"
