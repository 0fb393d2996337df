// Runs the program on the scripted platform, one child process per scenario,
// and compares its standard output, its exit code and its whole call trace,
// including the calls that the destructors make during exit processing.
#include "host/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using trace::Destroy;
using trace::Held;
using trace::Join;
using trace::Lines;

struct ChildRun {
    std::string output;
    std::string trace;
    int exitCode = -1;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the host build of the program with the given script arguments.
ChildRun RunProgram(const std::vector<std::string>& args) {
    char outPath[] = "/tmp/glsharecheck-out-XXXXXX";
    char tracePath[] = "/tmp/glsharecheck-trace-XXXXXX";
    const int outFd = mkstemp(outPath);
    const int traceFd = mkstemp(tracePath);

    std::vector<char*> argv;
    std::string program = GLSHARECHECK_HOST;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, traceFd, 2);
    pid_t pid = 0;
    ChildRun run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(traceFd);
    run.output = ReadFile(outPath);
    run.trace = ReadFile(tracePath);
    unlink(outPath);
    unlink(tracePath);
    return run;
}

const std::string kDepthLine = "WinMain - ModelView stack depth is 32\n";

// The 25 calls of a run in which every step succeeds and nothing was current.
const Lines kGoodRun = Join({
    {trace::kRegister},
    trace::Create(1),
    trace::Create(2),
    trace::kNothingCurrent,
    {trace::kBind, trace::kQuery, trace::kNoError, trace::kUnbind},
    Destroy(2),
    Destroy(1),
    {trace::kUnregister, trace::kReturned},
});

// The first count lines of the good run.
Lines GoodRunHead(std::size_t count) {
    return Lines(kGoodRun.begin(), kGoodRun.begin() + count);
}

// The good run from line index on.
Lines GoodRunFrom(std::size_t index) {
    return Lines(kGoodRun.begin() + index, kGoodRun.end());
}

struct Scenario {
    const char* name;
    std::vector<std::string> args;
    Lines trace;
    std::string output;
};

std::ostream& operator<<(std::ostream& out, const Scenario& scenario) {
    return out << scenario.name;
}

const Scenario kScenarios[] = {
    {"GoodRun", {}, kGoodRun, kDepthLine},
    {"CommandLineAndShowStateIgnored",
     {"--cmdline", "/quiet --depth 7", "--show", "0"},
     kGoodRun,
     kDepthLine},

    // Early returns: nothing printed, the class stays registered, and exit
    // processing releases what was created, the secondary first.
    {"RegisterClassFails",
     {"--fail", "RegisterClassA:1"},
     {"RegisterClassA(" + trace::kClass + ") = 0", trace::kReturned},
     ""},
    {"PrimaryCreateWindowFails",
     {"--fail", "CreateWindowExA:1"},
     Join({GoodRunHead(1), {trace::CreateWindow(0), trace::kReturned}}),
     ""},
    {"PrimaryGetDCFails",
     {"--fail", "GetDC:1"},
     Join({GoodRunHead(2), {trace::GetDC(1, false)}, Destroy(1, Held::Window), {trace::kReturned}}),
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
    {"MakeCurrentFails",
     {"--fail", "wglMakeCurrent:1"},
     Join({GoodRunHead(14),
           {"wglMakeCurrent(hdc2, hglrc2) = 0", trace::kUnbind, trace::kReturned},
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
     {"--gl-error", "0x0500", "--no-error-text"},
     Join({GoodRunHead(16),
           {"glGetError() = 0x0500", "gluErrorString(0x0500) = 0"},
           GoodRunFrom(17)}),
     kDepthLine + "WinMain - OpenGL error: (null)\n"},
    {"QueryWritesNothing",
     {"--no-depth"},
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
     {"--current-context-only"},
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

class ScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, OutputExitCodeAndCallTrace) {
    const Scenario& scenario = GetParam();
    const ChildRun run = RunProgram(scenario.args);
    EXPECT_EQ(run.trace, trace::Text(scenario.trace)) << "call trace of " << scenario.name;
    EXPECT_EQ(run.output, scenario.output) << "standard output of " << scenario.name;
    EXPECT_EQ(run.exitCode, 0) << "exit code of " << scenario.name;
}

INSTANTIATE_TEST_SUITE_P(Program, ScenarioTest, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
