// Start-up code for running the program on the scripted platform: sets up the
// script from its own command line, calls WinMain once with an instance
// handle, and passes the result to exit, as the Windows start-up code does.
// Every platform call, including those made by destructors during exit
// processing, is written to standard error as it happens; the program's own
// output stays on standard output.
//
//   glsharecheck-host [--fail NAME:N] [--current-pair] [--gl-error CODE]
//                     [--cmdline TEXT] [--show N]
#include "scripted/platform.h"
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

char g_failName[64];

[[noreturn]] void Usage(const char* what) {
    std::fprintf(stderr, "glsharecheck-host: bad argument: %s\n", what);
    std::exit(2);
}

} // namespace

// The program's lines go through here on their way to standard output. A null
// pointer for %s is undefined behaviour, however kindly a C library prints
// it, so it shows in the trace. Reads the conversions that the program uses.
extern "C" int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list scan;
    va_copy(scan, args);
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p + 2, '%')) {
        if (p[1] == 's' && va_arg(scan, const char*) == nullptr)
            scripted::Note("printf given a null pointer for %s");
        else if (p[1] == 'i' || p[1] == 'd')
            static_cast<void>(va_arg(scan, int));
        else if (p[1] == '\0')
            break;
    }
    va_end(scan);
    const int written = std::vprintf(format, args);
    va_end(args);
    return written;
}

// The program allocates nothing on the heap: any allocation shows in the trace.
void* operator new(std::size_t size) {
    scripted::Note("operator new");
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    std::abort();
}
void* operator new[](std::size_t size) {
    scripted::Note("operator new[]");
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    std::abort();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    scripted::Script script;
    char emptyCommandLine[] = "";
    char* commandLine = emptyCommandLine;
    int show = 10; // SW_SHOWDEFAULT

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(arg, "--current-pair") == 0) {
            script.currentPairAtStart = true;
        } else if (value == nullptr) {
            Usage(arg);
        } else if (std::strcmp(arg, "--fail") == 0) {
            const char* colon = std::strchr(value, ':');
            const std::size_t length =
                colon == nullptr ? 0 : static_cast<std::size_t>(colon - value);
            if (length == 0 || length >= sizeof g_failName)
                Usage(value);
            std::memcpy(g_failName, value, length);
            script.failCall = g_failName;
            script.failAt = std::atoi(colon + 1);
            ++i;
        } else if (std::strcmp(arg, "--gl-error") == 0) {
            script.glError = static_cast<GLenum>(std::strtoul(value, nullptr, 0));
            ++i;
        } else if (std::strcmp(arg, "--cmdline") == 0) {
            commandLine = argv[++i];
        } else if (std::strcmp(arg, "--show") == 0) {
            show = std::atoi(value);
            ++i;
        } else {
            Usage(arg);
        }
    }

    scripted::Reset(script);
    scripted::EchoTo(2);
    const int result = WinMain(scripted::Instance(), nullptr, commandLine, show);
    char line[64];
    std::snprintf(line, sizeof line, "WinMain returned %d", result);
    scripted::Note(line);
    std::exit(result);
}
