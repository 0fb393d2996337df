// The situations in which the program is run, each with the platform script
// that brings it about, the calls that the program must make and what it must
// print. The same table is checked on the scripted platform and, through the
// recorder (glrec.dll), on the real platform under every Wine that runs it.
//
// The script is given as the host start-up's arguments:
//   --fail NAME:N   the N-th call of NAME fails, without reaching the platform
//   --current-pair  a pair of the platform's own is current when the program
//                   first asks
//   --gl-error CODE OpenGL has recorded the error CODE by the time of the query
//   --cmdline TEXT, --show N   the command line and show state passed to WinMain
#pragma once

#include "tracing/trace.h"

#include <cstddef>
#include <string>
#include <vector>

namespace scenarios {

using trace::Destroy;
using trace::Held;
using trace::Join;
using trace::Lines;

struct Scenario {
    const char* name;
    std::vector<std::string> args;
    Lines trace;
    std::string output;
};

inline const std::string kDepthLine = "WinMain - ModelView stack depth is 32\n";

// The 25 calls of a run in which every step succeeds and nothing was current.
inline const Lines& GoodRun() {
    static const Lines lines = Join({
        {trace::kRegister},
        trace::Create(1),
        trace::Create(2),
        trace::kNothingCurrent,
        {trace::kBind, trace::kQuery, trace::kNoError, trace::kUnbind},
        Destroy(2),
        Destroy(1),
        {trace::kUnregister, trace::kReturned},
    });
    return lines;
}

// The first count lines of the good run.
inline Lines GoodRunHead(std::ptrdiff_t count) {
    return Lines(GoodRun().begin(), GoodRun().begin() + count);
}

// The good run from line index on.
inline Lines GoodRunFrom(std::ptrdiff_t index) {
    return Lines(GoodRun().begin() + index, GoodRun().end());
}

// The table, built on first use.
inline const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> table = {
        {"GoodRun", {}, GoodRun(), kDepthLine},
        {"CommandLineAndShowStateIgnored",
         {"--cmdline", "/quiet --depth 7", "--show", "0"},
         GoodRun(),
         kDepthLine},

        // Early returns: nothing printed, the class stays registered, and exit
        // processing releases what was created, the secondary first.
        {"RegisterClassFails",
         {"--fail", "RegisterClassA:1"},
         {trace::Register(false), trace::kReturned},
         ""},
        {"PrimaryCreateWindowFails",
         {"--fail", "CreateWindowExA:1"},
         Join({GoodRunHead(1), {trace::CreateWindow(0), trace::kReturned}}),
         ""},
        {"PrimaryGetDCFails",
         {"--fail", "GetDC:1"},
         Join({GoodRunHead(2),
               {trace::GetDC(1, false)},
               Destroy(1, Held::Window),
               {trace::kReturned}}),
         ""},
        {"PrimaryChoosePixelFormatFails",
         {"--fail", "ChoosePixelFormat:1"},
         Join({GoodRunHead(3),
               {trace::ChoosePixelFormat(1, false)},
               Destroy(1, Held::DeviceContext),
               {trace::kReturned}}),
         ""},
        {"PrimarySetPixelFormatFails",
         {"--fail", "SetPixelFormat:1"},
         Join({GoodRunHead(4),
               {trace::SetPixelFormat(1, false)},
               Destroy(1, Held::DeviceContext),
               {trace::kReturned}}),
         ""},
        {"PrimaryCreateContextFails",
         {"--fail", "wglCreateContext:1"},
         Join({GoodRunHead(5),
               {trace::CreateContext(1, false)},
               Destroy(1, Held::DeviceContext),
               {trace::kReturned}}),
         ""},
        {"SecondaryCreateWindowFails",
         {"--fail", "CreateWindowExA:2"},
         Join({GoodRunHead(6), {trace::CreateWindow(0), trace::kReturned}, Destroy(1)}),
         ""},
        {"SecondaryGetDCFails",
         {"--fail", "GetDC:2"},
         Join({GoodRunHead(7),
               {trace::GetDC(2, false)},
               Destroy(2, Held::Window),
               {trace::kReturned},
               Destroy(1)}),
         ""},
        {"SecondaryChoosePixelFormatFails",
         {"--fail", "ChoosePixelFormat:2"},
         Join({GoodRunHead(8),
               {trace::ChoosePixelFormat(2, false)},
               Destroy(2, Held::DeviceContext),
               {trace::kReturned},
               Destroy(1)}),
         ""},
        {"SecondarySetPixelFormatFails",
         {"--fail", "SetPixelFormat:2"},
         Join({GoodRunHead(9),
               {trace::SetPixelFormat(2, false)},
               Destroy(2, Held::DeviceContext),
               {trace::kReturned},
               Destroy(1)}),
         ""},
        {"SecondaryCreateContextFails",
         {"--fail", "wglCreateContext:2"},
         Join({GoodRunHead(10),
               {trace::CreateContext(2, false)},
               Destroy(2, Held::DeviceContext),
               {trace::kReturned},
               Destroy(1)}),
         ""},
        {"ShareListsFails",
         {"--fail", "wglShareLists:1"},
         Join({GoodRunHead(11),
               {"wglShareLists(hglrc1, hglrc2) = 0"},
               Destroy(2),
               {trace::kReturned},
               Destroy(1)}),
         ""},
        // With nothing current, whether unbinding succeeds is the platform's to
        // say (Wine says no); the program ignores the answer.
        {"MakeCurrentFails",
         {"--fail", "wglMakeCurrent:1"},
         Join({GoodRunHead(14),
               {"wglMakeCurrent(hdc2, hglrc2) = 0", "wglMakeCurrent(0, 0) = *", trace::kReturned},
               Destroy(2),
               Destroy(1)}),
         ""},
        {"MakeCurrentFailsAndRebindsPreviousPair",
         {"--current-pair", "--fail", "wglMakeCurrent:1"},
         Join({GoodRunHead(12),
               trace::kPrevCurrent,
               {"wglMakeCurrent(hdc2, hglrc2) = 0", "wglMakeCurrent(prevdc, prevglrc) = 1",
                trace::kReturned},
               Destroy(2),
               Destroy(1)}),
         ""},

        // Runs that reach the query.
        {"OpenGLError",
         {"--gl-error", "0x0502"},
         Join({GoodRunHead(16),
               {"glGetError() = 0x0502", "gluErrorString(0x0502) = \"invalid operation\""},
               GoodRunFrom(17)}),
         kDepthLine + "WinMain - OpenGL error: invalid operation\n"},
        {"OpenGLErrorWithoutText",
         {"--gl-error", "0x0500", "--fail", "gluErrorString:1"},
         Join({GoodRunHead(16),
               {"glGetError() = 0x0500", "gluErrorString(0x0500) = 0"},
               GoodRunFrom(17)}),
         kDepthLine + "WinMain - OpenGL error: (null)\n"},
        {"QueryWritesNothing",
         {"--fail", "glGetIntegerv:1"},
         Join({GoodRunHead(15), {"glGetIntegerv(0x0d36, ptr) wrote nothing"}, GoodRunFrom(16)}),
         "WinMain - ModelView stack depth is 0\n"},
        {"PreviousPairRebound",
         {"--current-pair"},
         Join({GoodRunHead(12),
               trace::kPrevCurrent,
               {trace::kBind, trace::kQuery, trace::kNoError, trace::kUnbind,
                "wglMakeCurrent(prevdc, prevglrc) = 1"},
               Destroy(2),
               Destroy(1),
               {trace::kUnregister, trace::kReturned}}),
         kDepthLine},
        // A saved context without a device context cannot be bound again: Release
        // only unbinds.
        {"PreviousContextWithoutDeviceContextNotRebound",
         {"--current-pair", "--fail", "wglGetCurrentDC:1"},
         Join({GoodRunHead(12),
               {"wglGetCurrentDC() = 0", "wglGetCurrentContext() = prevglrc"},
               GoodRunFrom(14)}),
         kDepthLine},
        {"PreviousPairCannotBeRebound",
         {"--current-pair", "--fail", "wglMakeCurrent:3"},
         Join({GoodRunHead(12),
               trace::kPrevCurrent,
               {trace::kBind, trace::kQuery, trace::kNoError, trace::kUnbind,
                "wglMakeCurrent(prevdc, prevglrc) = 0"},
               Destroy(2),
               Destroy(1),
               {trace::kUnregister, trace::kReturned}}),
         kDepthLine + "GLContext::Release() - failed\n"},

        // Release results are ignored: teardown goes on, nothing is retried at exit.
        {"TeardownFailuresIgnored",
         {"--fail", "wglDeleteContext:1"},
         Join({GoodRunHead(18), {"wglDeleteContext(hglrc2) = 0"}, GoodRunFrom(19)}),
         kDepthLine},
    };
    return table;
}

} // namespace scenarios
