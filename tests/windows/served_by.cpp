// Starts a program as its debugger, and prints the full path of each
// opengl32.dll that the loader maps into it, a line each:
//   opengl32.dll: PATH
// On Windows no loader log says which opengl32.dll served a run; the
// loader's debug events do, under Wine the same. The program's own output
// passes through as it is, and its exit code becomes this one's.
//
//   served_by.exe PROGRAM [ARGUMENTS...]
#include <windows.h>

#include <cwchar>

namespace {

// Whether path names a file called opengl32.dll, in any case.
bool is_opengl32(const wchar_t* path) {
    const wchar_t* name = std::wcsrchr(path, L'\\');
    return lstrcmpiW(name ? name + 1 : path, L"opengl32.dll") == 0;
}

void print_if_opengl32(HANDLE file) {
    wchar_t path[MAX_PATH * 2];
    const DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= MAX_PATH * 2 || !is_opengl32(path)) {
        return;
    }
    // The path as a user writes it, without the prefix of a path that may be
    // long.
    const wchar_t* shown = std::wcsncmp(path, L"\\\\?\\", 4) == 0 ? path + 4 : path;
    char utf8[MAX_PATH * 8];
    if (WideCharToMultiByte(CP_UTF8, 0, shown, -1, utf8, sizeof utf8, nullptr, nullptr) > 0) {
        DWORD written = 0;
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        WriteFile(out, "opengl32.dll: ", 14, &written, nullptr);
        WriteFile(out, utf8, static_cast<DWORD>(lstrlenA(utf8)), &written, nullptr);
        WriteFile(out, "\r\n", 2, &written, nullptr);
    }
}

// The command line after this program's own name.
wchar_t* rest_of_command_line() {
    wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
        if (*line == L'"') {
            quoted = !quoted;
        }
    }
    while (*line == L' ' || *line == L'\t') {
        ++line;
    }
    return line;
}

} // namespace

int main() {
    wchar_t* command = rest_of_command_line();
    if (!*command) {
        static const char usage[] = "usage: served_by.exe PROGRAM [ARGUMENTS...]\r\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), usage, sizeof usage - 1, &written, nullptr);
        return 2;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                        nullptr, &startup, &process)) {
        return 3;
    }
    DWORD exit_code = 1;
    bool first_breakpoint = true;
    for (bool running = true; running;) {
        DEBUG_EVENT event = {};
        if (!WaitForDebugEvent(&event, INFINITE)) {
            break;
        }
        DWORD answer = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile) {
                CloseHandle(event.u.CreateProcessInfo.hFile);
            }
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile) {
                print_if_opengl32(event.u.LoadDll.hFile);
                CloseHandle(event.u.LoadDll.hFile);
            }
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's first breakpoint is the debugger's; every other
            // exception is the program's to handle.
            if (!(first_breakpoint &&
                  event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT)) {
                answer = DBG_EXCEPTION_NOT_HANDLED;
            }
            first_breakpoint = false;
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            exit_code = event.u.ExitProcess.dwExitCode;
            running = false;
            break;
        default:
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(exit_code);
}
