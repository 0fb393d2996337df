// glrec.dll, the recorder: the window manager, GDI, WGL, OpenGL and GLU of a
// test copy of the program whose imports of USER32, GDI32, OPENGL32 and GLU32
// name this DLL instead. Every call is passed on to the
// real system DLL and written to the trace in the scripted platform's format,
// with real handles named by order of creation, so that the program's calls on
// a real platform can be checked against the same table of scenarios.
//
// Read from the environment when the program first calls:
//   GLSHARECHECK_TRACE   the file that the trace is appended to, a line a call
//   GLSHARECHECK_SCRIPT  words that bring a situation about, any of:
//     fail=NAME:N    the N-th call of NAME returns its failure value (null, 0,
//                    FALSE; glGetIntegerv writes nothing) without being
//                    passed on
//     current-pair   a hidden window and context of this DLL's own are
//                    current on the program's thread when it first asks
//     gl-error=CODE  OpenGL records the error CODE (0x0500, 0x0501, 0x0502 or
//                    0x0504) through a real invalid call, after the query
//
// The end of WinMain shows as "WinMain returned N": the program's call of
// msvcrt's exit is routed through here, so that what follows in the trace is
// exit processing.
#include "tracing/calls.h"
#include "tracing/failures.h"

#include <windows.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" LRESULT WINAPI Recorded_DefWindowProcA(HWND, UINT, WPARAM, LPARAM);

namespace {

constexpr int kMaxHandles = 16;

// Handles in order of creation; name N is index N-1.
struct Handles {
    std::uintptr_t values[kMaxHandles] = {};
    int count = 0;

    void Add(std::uintptr_t value) {
        if (value != 0 && count < kMaxHandles)
            values[count++] = value;
    }

    // 1-based name of a value, the latest if it was handed out more than once.
    int NameOf(std::uintptr_t value) const {
        for (int i = count; i > 0; --i)
            if (values[i - 1] == value)
                return i;
        return 0;
    }
};

using ExitFunction = void(__cdecl*)(int);

struct State {
    bool started = false;
    HANDLE trace = INVALID_HANDLE_VALUE;
    calls::ScriptedFailures failures;
    char failName[64] = {};
    bool currentPair = false;
    GLenum glError = GL_NO_ERROR;

    HMODULE self = nullptr;
    std::uintptr_t instance = 0;
    std::uintptr_t prevDC = 0;
    std::uintptr_t prevGLRC = 0;
    bool prevPairMade = false;
    Handles windows;
    Handles deviceContexts;
    Handles renderingContexts;
    int chosenFormat[kMaxHandles + 1] = {};

    ExitFunction realExit = nullptr;
};

State g_state;

using calls::Value;

template <typename Handle> Handle Make(std::uintptr_t value) {
    return reinterpret_cast<Handle>(value);
}

class RealNames final : public calls::Names {
  public:
    void Handle(calls::Line& line, std::uintptr_t value) const override {
        if (value == 0)
            line.Add("0");
        else if (value == g_state.instance)
            line.Add("hinstance");
        else if (value == g_state.prevDC)
            line.Add("prevdc");
        else if (value == g_state.prevGLRC)
            line.Add("prevglrc");
        else if (int n = g_state.windows.NameOf(value))
            line.Add("hwnd%d", n);
        else if (int m = g_state.deviceContexts.NameOf(value))
            line.Add("hdc%d", m);
        else if (int k = g_state.renderingContexts.NameOf(value))
            line.Add("hglrc%d", k);
        else
            line.Add("%#llx", static_cast<unsigned long long>(value));
    }

    void PixelFormat(calls::Line& line, std::uintptr_t hdc, int format) const override {
        const int n = g_state.deviceContexts.NameOf(hdc);
        if (format != 0 && n != 0 && g_state.chosenFormat[n] == format)
            line.Add("format%d", n);
        else
            line.Add("%d", format);
    }

    bool IsDefWindowProc(WNDPROC proc) const override {
        return proc == &Recorded_DefWindowProcA || proc == &DefWindowProcA;
    }
};

constexpr RealNames g_names;

void Record(const calls::Line& line) {
    if (g_state.trace == INVALID_HANDLE_VALUE)
        return;
    // Written at once, so that nothing is lost if the process ends abruptly.
    DWORD written = 0;
    WriteFile(g_state.trace, line.text, static_cast<DWORD>(line.used), &written, nullptr);
    WriteFile(g_state.trace, "\n", 1, &written, nullptr);
}

void RecordNote(const char* text) {
    calls::Line line;
    line.Add("%s", text);
    Record(line);
}

[[noreturn]] void __cdecl RecordedExit(int code) {
    calls::Line line;
    line.Add("WinMain returned %d", code);
    Record(line);
    g_state.realExit(code);
    std::abort();
}

// Routes the program's call of msvcrt's exit through RecordedExit, by
// replacing its entry in the program's import address table.
void HookExit() {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name != 0; ++module) {
        if (_stricmp(reinterpret_cast<const char*>(base + module->Name), "msvcrt.dll") != 0)
            continue;
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal))
                continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "exit") != 0)
                continue;
            DWORD protection = 0;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                           &protection);
            g_state.realExit = reinterpret_cast<ExitFunction>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(&RecordedExit);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
        }
    }
}

void ReadScript() {
    char script[256] = {};
    if (GetEnvironmentVariableA("GLSHARECHECK_SCRIPT", script, sizeof script) >= sizeof script)
        script[0] = '\0';
    for (char* word = std::strtok(script, " "); word != nullptr; word = std::strtok(nullptr, " ")) {
        if (std::strcmp(word, "current-pair") == 0) {
            g_state.currentPair = true;
        } else if (std::strncmp(word, "gl-error=", 9) == 0) {
            g_state.glError = static_cast<GLenum>(std::strtoul(word + 9, nullptr, 0));
        } else if (std::strncmp(word, "fail=", 5) == 0) {
            const char* colon = std::strchr(word, ':');
            const std::size_t length =
                colon == nullptr ? 0 : static_cast<std::size_t>(colon - word - 5);
            if (length > 0 && length < sizeof g_state.failName) {
                std::memcpy(g_state.failName, word + 5, length);
                g_state.failures.Fail(g_state.failName, std::atoi(colon + 1));
            }
        }
    }
}

// On the program's first call: by then the loader has bound its imports.
void Start() {
    if (g_state.started)
        return;
    g_state.started = true;
    g_state.instance = Value(GetModuleHandleA(nullptr));
    char path[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA("GLSHARECHECK_TRACE", path, sizeof path);
    if (length > 0 && length < sizeof path)
        g_state.trace = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ReadScript();
    HookExit();
}

PIXELFORMATDESCRIPTOR PreviousPairFormat() {
    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    return pfd;
}

// A hidden window and rendering context of this DLL's own, made current on the
// calling thread; made with the real platform directly, so not recorded.
void MakePreviousPair() {
    g_state.prevPairMade = true;
    WNDCLASSA wc = {};
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = g_state.self;
    wc.lpszClassName = "GlrecPreviousPair";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                g_state.self, nullptr);
    HDC hdc = GetDC(hwnd);
    const PIXELFORMATDESCRIPTOR pfd = PreviousPairFormat();
    SetPixelFormat(hdc, ChoosePixelFormat(hdc, &pfd), &pfd);
    HGLRC hglrc = wglCreateContext(hdc);
    if (hdc == nullptr || hglrc == nullptr || wglMakeCurrent(hdc, hglrc) == FALSE) {
        RecordNote("glrec: could not make a pair of its own current");
        return;
    }
    g_state.prevDC = Value(hdc);
    g_state.prevGLRC = Value(hglrc);
}

// Leaves the scripted error recorded, by a call that OpenGL must refuse.
void MakeGLError() {
    GLint scratch = 0;
    switch (g_state.glError) {
    case GL_INVALID_ENUM:
        glGetIntegerv(0, &scratch);
        break;
    case GL_INVALID_VALUE:
        glLineWidth(-1.0F);
        break;
    case GL_INVALID_OPERATION:
        glEnd();
        break;
    case GL_STACK_UNDERFLOW:
        glPopMatrix();
        break;
    default:
        break;
    }
}

bool Fails(const char* name) {
    return g_state.failures.Next(name);
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        g_state.self = self;
    return TRUE;
}

ATOM WINAPI Recorded_RegisterClassA(const WNDCLASSA* wc) {
    Start();
    const ATOM atom = Fails("RegisterClassA") ? 0 : RegisterClassA(wc);
    Record(calls::RegisterClassA(g_names, wc, atom));
    return atom;
}

BOOL WINAPI Recorded_UnregisterClassA(LPCSTR name, HINSTANCE instance) {
    Start();
    const BOOL result = Fails("UnregisterClassA") ? FALSE : UnregisterClassA(name, instance);
    Record(calls::UnregisterClassA(g_names, name, instance, result));
    return result;
}

// Called by the window manager for the program's windows, never by the
// program itself: passed on, not recorded.
LRESULT WINAPI Recorded_DefWindowProcA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(hWnd, msg, wParam, lParam);
}

HWND WINAPI Recorded_CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName,
                                     DWORD style, int x, int y, int width, int height, HWND parent,
                                     HMENU menu, HINSTANCE instance, LPVOID param) {
    Start();
    HWND hwnd = nullptr;
    if (!Fails("CreateWindowExA")) {
        hwnd = CreateWindowExA(exStyle, className, windowName, style, x, y, width, height, parent,
                               menu, instance, param);
        g_state.windows.Add(Value(hwnd));
    }
    Record(calls::CreateWindowExA(g_names, exStyle, className, windowName, style, x, y, width,
                                  height, parent, menu, instance, param, hwnd));
    return hwnd;
}

HDC WINAPI Recorded_GetDC(HWND hWnd) {
    Start();
    HDC hdc = nullptr;
    if (!Fails("GetDC")) {
        hdc = GetDC(hWnd);
        g_state.deviceContexts.Add(Value(hdc));
    }
    Record(calls::GetDC(g_names, hWnd, hdc));
    return hdc;
}

int WINAPI Recorded_ReleaseDC(HWND hWnd, HDC hDC) {
    Start();
    const int result = Fails("ReleaseDC") ? 0 : ReleaseDC(hWnd, hDC);
    Record(calls::ReleaseDC(g_names, hWnd, hDC, result));
    return result;
}

BOOL WINAPI Recorded_DestroyWindow(HWND hWnd) {
    Start();
    const BOOL result = Fails("DestroyWindow") ? FALSE : DestroyWindow(hWnd);
    Record(calls::DestroyWindow(g_names, hWnd, result));
    return result;
}

int WINAPI Recorded_ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* pfd) {
    Start();
    const int format = Fails("ChoosePixelFormat") ? 0 : ChoosePixelFormat(hdc, pfd);
    if (const int n = g_state.deviceContexts.NameOf(Value(hdc)))
        g_state.chosenFormat[n] = format;
    Record(calls::ChoosePixelFormat(g_names, hdc, pfd, format));
    return format;
}

BOOL WINAPI Recorded_SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* pfd) {
    Start();
    const BOOL result = Fails("SetPixelFormat") ? FALSE : SetPixelFormat(hdc, format, pfd);
    Record(calls::SetPixelFormat(g_names, hdc, format, pfd, result));
    return result;
}

HGLRC WINAPI Recorded_wglCreateContext(HDC hdc) {
    Start();
    HGLRC hglrc = nullptr;
    if (!Fails("wglCreateContext")) {
        hglrc = wglCreateContext(hdc);
        g_state.renderingContexts.Add(Value(hglrc));
    }
    Record(calls::wglCreateContext(g_names, hdc, hglrc));
    return hglrc;
}

BOOL WINAPI Recorded_wglDeleteContext(HGLRC hglrc) {
    Start();
    const BOOL result = Fails("wglDeleteContext") ? FALSE : wglDeleteContext(hglrc);
    Record(calls::wglDeleteContext(g_names, hglrc, result));
    return result;
}

BOOL WINAPI Recorded_wglShareLists(HGLRC shared, HGLRC joining) {
    Start();
    const BOOL result = Fails("wglShareLists") ? FALSE : wglShareLists(shared, joining);
    Record(calls::wglShareLists(g_names, shared, joining, result));
    return result;
}

BOOL WINAPI Recorded_wglMakeCurrent(HDC hdc, HGLRC hglrc) {
    Start();
    const BOOL result = Fails("wglMakeCurrent") ? FALSE : wglMakeCurrent(hdc, hglrc);
    Record(calls::wglMakeCurrent(g_names, hdc, hglrc, result));
    return result;
}

HDC WINAPI Recorded_wglGetCurrentDC(void) {
    Start();
    // The program asks for the current pair first through this call.
    if (g_state.currentPair && !g_state.prevPairMade)
        MakePreviousPair();
    HDC hdc = Fails("wglGetCurrentDC") ? nullptr : wglGetCurrentDC();
    Record(calls::wglGetCurrentDC(g_names, hdc));
    return hdc;
}

HGLRC WINAPI Recorded_wglGetCurrentContext(void) {
    Start();
    HGLRC hglrc = Fails("wglGetCurrentContext") ? nullptr : wglGetCurrentContext();
    Record(calls::wglGetCurrentContext(g_names, hglrc));
    return hglrc;
}

void APIENTRY Recorded_glGetIntegerv(GLenum pname, GLint* params) {
    Start();
    // Asked into a value of its own, to tell whether OpenGL wrote anything.
    GLint value = INT_MIN;
    if (!Fails("glGetIntegerv"))
        glGetIntegerv(pname, &value);
    const bool written = value != INT_MIN;
    if (written && params != nullptr)
        *params = value;
    Record(calls::glGetIntegerv(pname, params, written, value));
    MakeGLError();
}

GLenum APIENTRY Recorded_glGetError(void) {
    Start();
    const GLenum error = glGetError();
    Record(calls::glGetError(error));
    return error;
}

const GLubyte* APIENTRY Recorded_gluErrorString(GLenum code) {
    Start();
    const GLubyte* text = Fails("gluErrorString") ? nullptr : gluErrorString(code);
    Record(calls::gluErrorString(code, text));
    return text;
}

} // extern "C"
