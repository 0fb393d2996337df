/*
 * Imitates the Windows, WGL and OpenGL calls of the program under test on top of one global state.
 * A typical entry point first asks whether the script fails this call, then checks its arguments
 * against the state, changes the state only on success, and finally records the call with its
 * result. Handles are plain numbers, a fixed base plus an index, and that index selects the slot
 * in the state arrays. Objects depend on each other in order: class, window, device context, pixel
 * format, rendering context. Reset must come before a run, as it wipes both state and trace.
 */
#include "scripted/platform.h"

#include "tracing/calls.h"
#include "tracing/failures.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace scripted {
namespace {

// Slot 0 is unused, so a run can create 15 windows and 15 rendering contexts; the next creation
// fails with a null handle.
constexpr int kMaxObjects = 16;
// Lines beyond this number are no longer kept for TraceLine, but they are still echoed.
constexpr int kMaxLines = 256;

constexpr std::uintptr_t kInstanceValue = 0x400000;
// The bases lie 0x1000 apart and an index stays below 16, so the handle ranges cannot overlap. The
// previous pair sits outside them: 0x2f00 is 0xf00 above the device context base, so IndexOf gives
// 0 for it.
constexpr std::uintptr_t kWindowBase = 0x1000;
constexpr std::uintptr_t kDeviceContextBase = 0x2000;
constexpr std::uintptr_t kRenderingContextBase = 0x3000;
constexpr std::uintptr_t kPrevDeviceContext = 0x2f00;
constexpr std::uintptr_t kPrevRenderingContext = 0x3f00;
constexpr ATOM kClassAtom = 0xc001;

struct State {
    Script script;
    calls::ScriptedFailures failures;
    int echoFd = -1;

    char lines[kMaxLines][calls::kLineLength];
    int lineCount = 0;

    char className[64];
    bool classRegistered = false;

    // Index n stands for hwndN, hdcN and hglrcN (1-based; slot 0 unused). A
    // window's device context is its own, as with CS_OWNDC.
    int windowCount = 0;
    bool windowAlive[kMaxObjects];
    bool dcHeld[kMaxObjects];
    // Zero means that no format has been set yet, which makes wglCreateContext fail for that
    // device context.
    int pixelFormat[kMaxObjects];
    int contextCount = 0;
    bool contextAlive[kMaxObjects];

    // The current pair is kept as raw handle values rather than indices, because it may be the
    // previous pair, which has no slot.
    std::uintptr_t currentDC = 0;
    std::uintptr_t currentGLRC = 0;
    GLenum pendingError = GL_NO_ERROR;
};

State g_state;

using calls::Value;

template <typename Handle> Handle Make(std::uintptr_t value) {
    return reinterpret_cast<Handle>(value);
}

// Index n of hwndN/hdcN/hglrcN, or 0 when the value is not one of them.
int IndexOf(std::uintptr_t value, std::uintptr_t base) {
    // Both ends are exclusive. With base 0x1000, 0x1002 gives 2, while 0x1000, 0x1010 and null
    // give 0. Callers must reject 0 before relying on a slot.
    if (value > base && value < base + kMaxObjects)
        return static_cast<int>(value - base);
    return 0;
}

// The handles are numbered from fixed bases, so their names follow from their
// values.
class ScriptedNames final : public calls::Names {
  public:
    void Handle(calls::Line& line, std::uintptr_t value) const override {
        if (value == 0)
            line.Add("0");
        else if (value == kInstanceValue)
            line.Add("hinstance");
        else if (value == kPrevDeviceContext)
            line.Add("prevdc");
        else if (value == kPrevRenderingContext)
            line.Add("prevglrc");
        else if (int n = IndexOf(value, kWindowBase))
            line.Add("hwnd%d", n);
        else if (int m = IndexOf(value, kDeviceContextBase))
            line.Add("hdc%d", m);
        else if (int k = IndexOf(value, kRenderingContextBase))
            line.Add("hglrc%d", k);
        else
            line.Add("%#lx", static_cast<unsigned long>(value));
    }

    // ChoosePixelFormat always answers kPixelFormatIndex: not 1, so that a
    // caller passing a fixed index instead of the chosen one shows.
    void PixelFormat(calls::Line& line, std::uintptr_t hdc, int format) const override {
        const int n = IndexOf(hdc, kDeviceContextBase);
        // The name needs both the chosen index and a numbered device context: 7 on hdc2 is written
        // as format2, but 1 on hdc2 as 1, and 7 on prevdc as 7.
        if (format == kPixelFormatIndex && n != 0)
            line.Add("format%d", n);
        else
            line.Add("%d", format);
    }

    bool IsDefWindowProc(WNDPROC proc) const override { return proc == &DefWindowProcA; }
};

constexpr ScriptedNames g_names;

void Record(const char* text) {
    if (g_state.lineCount < kMaxLines) {
        // The text goes through %s, so a percent sign in it is copied and not read as a
        // conversion. Longer text is cut to fit the slot.
        std::snprintf(g_state.lines[g_state.lineCount], calls::kLineLength, "%s", text);
        ++g_state.lineCount;
    }
    if (g_state.echoFd >= 0) {
        // Unbuffered, so that calls made during exit processing are not lost.
        const std::size_t length = std::strlen(text);
        if (write(g_state.echoFd, text, length) < 0 || write(g_state.echoFd, "\n", 1) < 0)
            return;
    }
}

void Record(const calls::Line& line) {
    Record(line.text);
}

// Counts a call and tells whether the script fails this one.
bool ScriptedFailure(const char* name) {
    // Entry points put this first in their conditions, so a call is counted even when its
    // arguments would make it fail anyway. glGetError and DefWindowProcA do not ask, so a script
    // cannot fail them by name.
    return g_state.failures.Next(name);
}

bool WindowAlive(std::uintptr_t hwnd) {
    const int n = IndexOf(hwnd, kWindowBase);
    return n != 0 && g_state.windowAlive[n];
}

bool DeviceContextHeld(std::uintptr_t hdc) {
    const int n = IndexOf(hdc, kDeviceContextBase);
    // The previous device context counts as held although it has no slot, so that wglMakeCurrent
    // can make the previous pair current again.
    return (n != 0 && g_state.dcHeld[n]) || hdc == kPrevDeviceContext;
}

bool ContextAlive(std::uintptr_t hglrc) {
    const int n = IndexOf(hglrc, kRenderingContextBase);
    return (n != 0 && g_state.contextAlive[n]) || hglrc == kPrevRenderingContext;
}

} // namespace

void Reset(const Script& script) {
    // The echo descriptor belongs to the caller and not to the script, so it is carried over the
    // wipe below. EchoTo may therefore be called before or after Reset.
    const int echoFd = g_state.echoFd;
    g_state = State{};
    g_state.script = script;
    if (script.failCall != nullptr)
        g_state.failures.Fail(script.failCall, script.failAt);
    g_state.echoFd = echoFd;
    g_state.pendingError = script.glError;
    if (script.currentPairAtStart) {
        g_state.currentDC = kPrevDeviceContext;
        g_state.currentGLRC = kPrevRenderingContext;
    }
}

void EchoTo(int fd) {
    g_state.echoFd = fd;
}

void Note(const char* line) {
    Record(line);
}

int TraceSize() {
    return g_state.lineCount;
}

const char* TraceLine(int index) {
    // An index outside the kept lines gives an empty string, never a null pointer.
    return index >= 0 && index < g_state.lineCount ? g_state.lines[index] : "";
}

HINSTANCE Instance() {
    return Make<HINSTANCE>(kInstanceValue);
}

} // namespace scripted

using namespace scripted;

extern "C" {

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
    ATOM atom = 0;
    // Only one class can be registered at a time; a second registration returns 0 until the first
    // class is unregistered.
    if (!ScriptedFailure("RegisterClassA") && wc != nullptr && wc->lpszClassName != nullptr &&
        !g_state.classRegistered) {
        std::snprintf(g_state.className, sizeof g_state.className, "%s", wc->lpszClassName);
        g_state.classRegistered = true;
        atom = kClassAtom;
    }
    Record(calls::RegisterClassA(g_names, wc, atom));
    return atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR name, HINSTANCE instance) {
    BOOL result = FALSE;
    if (!ScriptedFailure("UnregisterClassA") && g_state.classRegistered && name != nullptr &&
        std::strcmp(name, g_state.className) == 0 && Value(instance) == kInstanceValue) {
        g_state.classRegistered = false;
        result = TRUE;
    }
    Record(calls::UnregisterClassA(g_names, name, instance, result));
    return result;
}

// The real one is called by the window manager, never by the program; here
// nothing calls it, and a call would show in the trace.
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT msg, WPARAM, LPARAM) {
    calls::Line line;
    line.Add("DefWindowProcA(");
    g_names.Handle(line, Value(hWnd));
    line.Add(", %#x) = 0", msg);
    Record(line);
    return 0;
}

HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param) {
    std::uintptr_t hwnd = 0;
    if (!ScriptedFailure("CreateWindowExA") && className != nullptr && g_state.classRegistered &&
        std::strcmp(className, g_state.className) == 0 && g_state.windowCount + 1 < kMaxObjects) {
        // The count never goes down, so a destroyed window's number is not used again before Reset
        // and a stale handle stays recognisable as dead.
        const int n = ++g_state.windowCount;
        g_state.windowAlive[n] = true;
        hwnd = kWindowBase + static_cast<std::uintptr_t>(n);
    }
    Record(calls::CreateWindowExA(g_names, exStyle, className, windowName, style, x, y, width,
                                  height, parent, menu, instance, param, Make<HWND>(hwnd)));
    return Make<HWND>(hwnd);
}

HDC WINAPI GetDC(HWND hWnd) {
    std::uintptr_t hdc = 0;
    if (!ScriptedFailure("GetDC") && WindowAlive(Value(hWnd))) {
        const int n = IndexOf(Value(hWnd), kWindowBase);
        // Holding is a flag and not a count: a second GetDC on the same window returns the same
        // handle, and a single ReleaseDC gives it up. Window 0x1001 always pairs with device
        // context 0x2001.
        g_state.dcHeld[n] = true;
        hdc = kDeviceContextBase + static_cast<std::uintptr_t>(n);
    }
    Record(calls::GetDC(g_names, hWnd, Make<HDC>(hdc)));
    return Make<HDC>(hdc);
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC) {
    int result = 0;
    const int n = IndexOf(Value(hWnd), kWindowBase);
    // The window check must precede the index comparison. With two unknown handles both indices
    // are 0 and would match, and slot 0 would be consulted.
    if (!ScriptedFailure("ReleaseDC") && WindowAlive(Value(hWnd)) &&
        IndexOf(Value(hDC), kDeviceContextBase) == n && g_state.dcHeld[n]) {
        g_state.dcHeld[n] = false;
        result = 1;
    }
    Record(calls::ReleaseDC(g_names, hWnd, hDC, result));
    return result;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    BOOL result = FALSE;
    if (!ScriptedFailure("DestroyWindow") && WindowAlive(Value(hWnd))) {
        // ReleaseDC requires a live window, so a device context has to be released before its
        // window is destroyed; afterwards ReleaseDC returns 0.
        g_state.windowAlive[IndexOf(Value(hWnd), kWindowBase)] = false;
        result = TRUE;
    }
    Record(calls::DestroyWindow(g_names, hWnd, result));
    return result;
}

int WINAPI ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* pfd) {
    int format = 0;
    // The descriptor's contents do not influence the answer; they only appear in the trace, where
    // the expected text checks them.
    if (!ScriptedFailure("ChoosePixelFormat") && DeviceContextHeld(Value(hdc)) && pfd != nullptr)
        format = kPixelFormatIndex;
    Record(calls::ChoosePixelFormat(g_names, hdc, pfd, format));
    return format;
}

BOOL WINAPI SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* pfd) {
    BOOL result = FALSE;
    const int n = IndexOf(Value(hdc), kDeviceContextBase);
    // Only the index that ChoosePixelFormat returned is accepted. Passing 1 yields FALSE and
    // leaves the slot at 0, so a later wglCreateContext on this device context fails too.
    if (!ScriptedFailure("SetPixelFormat") && n != 0 && g_state.dcHeld[n] &&
        format == kPixelFormatIndex) {
        g_state.pixelFormat[n] = format;
        result = TRUE;
    }
    Record(calls::SetPixelFormat(g_names, hdc, format, pfd, result));
    return result;
}

HGLRC WINAPI wglCreateContext(HDC hdc) {
    std::uintptr_t hglrc = 0;
    const int n = IndexOf(Value(hdc), kDeviceContextBase);
    // A rendering context needs a device context whose pixel format is set.
    if (!ScriptedFailure("wglCreateContext") && n != 0 && g_state.dcHeld[n] &&
        g_state.pixelFormat[n] != 0 && g_state.contextCount + 1 < kMaxObjects) {
        // Contexts have a numbering of their own, advanced only on success. If creation fails for
        // hdc1 and then succeeds for hdc2, the new context is hglrc1.
        const int k = ++g_state.contextCount;
        g_state.contextAlive[k] = true;
        hglrc = kRenderingContextBase + static_cast<std::uintptr_t>(k);
    }
    Record(calls::wglCreateContext(g_names, hdc, Make<HGLRC>(hglrc)));
    return Make<HGLRC>(hglrc);
}

BOOL WINAPI wglDeleteContext(HGLRC hglrc) {
    BOOL result = FALSE;
    const int k = IndexOf(Value(hglrc), kRenderingContextBase);
    // Deleting a context twice returns FALSE, and so does deleting prevglrc, whose index is 0.
    if (!ScriptedFailure("wglDeleteContext") && k != 0 && g_state.contextAlive[k]) {
        g_state.contextAlive[k] = false;
        // Deleting the current context leaves the thread with none.
        if (g_state.currentGLRC == Value(hglrc)) {
            g_state.currentGLRC = 0;
            g_state.currentDC = 0;
        }
        result = TRUE;
    }
    Record(calls::wglDeleteContext(g_names, hglrc, result));
    return result;
}

BOOL WINAPI wglShareLists(HGLRC shared, HGLRC joining) {
    BOOL result = FALSE;
    // The two contexts must be alive and different. The sharing itself is not stored, so later
    // calls do not depend on it.
    if (!ScriptedFailure("wglShareLists") && ContextAlive(Value(shared)) &&
        ContextAlive(Value(joining)) && shared != joining)
        result = TRUE;
    Record(calls::wglShareLists(g_names, shared, joining, result));
    return result;
}

BOOL WINAPI wglMakeCurrent(HDC hdc, HGLRC hglrc) {
    BOOL result = FALSE;
    if (!ScriptedFailure("wglMakeCurrent")) {
        // Only two nulls together unbind. A single null falls to the next branch and fails there,
        // and a failed call leaves the current pair as it was.
        if (hdc == nullptr && hglrc == nullptr) {
            g_state.currentDC = 0;
            g_state.currentGLRC = 0;
            result = TRUE;
        } else if (DeviceContextHeld(Value(hdc)) && ContextAlive(Value(hglrc))) {
            g_state.currentDC = Value(hdc);
            g_state.currentGLRC = Value(hglrc);
            result = TRUE;
        }
    }
    Record(calls::wglMakeCurrent(g_names, hdc, hglrc, result));
    return result;
}

HDC WINAPI wglGetCurrentDC(void) {
    // A scripted failure hides the current device context from this one call; the stored pair
    // stays in place.
    const std::uintptr_t hdc = ScriptedFailure("wglGetCurrentDC") ? 0 : g_state.currentDC;
    Record(calls::wglGetCurrentDC(g_names, Make<HDC>(hdc)));
    return Make<HDC>(hdc);
}

HGLRC WINAPI wglGetCurrentContext(void) {
    const std::uintptr_t hglrc = ScriptedFailure("wglGetCurrentContext") ? 0 : g_state.currentGLRC;
    Record(calls::wglGetCurrentContext(g_names, Make<HGLRC>(hglrc)));
    return Make<HGLRC>(hglrc);
}

void APIENTRY glGetIntegerv(GLenum pname, GLint* params) {
    // OpenGL calls do nothing while no context is current.
    GLint value = 0;
    // The scripted failure is asked for before the context is checked, so the call counts even
    // with nothing current. The name tested below can still turn writing off, but never on.
    bool writes =
        !ScriptedFailure("glGetIntegerv") && g_state.currentGLRC != 0 && params != nullptr;
    if (pname == GL_MAX_MODELVIEW_STACK_DEPTH)
        value = kMaxModelviewStackDepth;
    else if (pname == GL_MODELVIEW_STACK_DEPTH)
        value = 1;
    else
        writes = false;
    if (writes)
        *params = value;
    Record(calls::glGetIntegerv(pname, params, writes, value));
}

GLenum APIENTRY glGetError(void) {
    GLenum error = GL_NO_ERROR;
    if (g_state.currentGLRC != 0) {
        // Reading the error clears it, so a second call reports GL_NO_ERROR. With no context
        // current the pending error is neither reported nor lost.
        error = g_state.pendingError;
        g_state.pendingError = GL_NO_ERROR;
    }
    Record(calls::glGetError(error));
    return error;
}

const GLubyte* APIENTRY gluErrorString(GLenum code) {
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
    // For a code without a text, or on a scripted failure, this is null and the trace shows 0.
    // Other results point to string literals, so the caller has nothing to free.
    const auto* result = reinterpret_cast<const GLubyte*>(text);
    Record(calls::gluErrorString(code, result));
    return result;
}

} // extern "C"
