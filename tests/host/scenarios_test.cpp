// Runs the program on the scripted platform, one child process per scenario,
// and compares its standard output, its exit code and its whole call trace,
// including the calls that the destructors make during exit processing.
#include "tracing/scenarios.h"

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

struct ChildRun {
    std::string output;
    std::string trace;
    // Stays -1 when the child cannot be started, so the check against 0 fails instead of passing
    // on a run that never happened.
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
    // mkstemp writes the final name over the X characters, so both paths are writable arrays; the
    // same names later serve for reading back and unlinking.
    char outPath[] = "/tmp/glsharecheck-out-XXXXXX";
    char tracePath[] = "/tmp/glsharecheck-trace-XXXXXX";
    const int outFd = mkstemp(outPath);
    const int traceFd = mkstemp(tracePath);

    std::vector<char*> argv;
    std::string program = GLSHARECHECK_HOST;
    argv.push_back(program.data());
    // argv needs non-const pointers, so it points into these copies, which must outlive the spawn
    // and must not be resized once the pointers are taken.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The trace arrives on descriptor 2 because the start-up code passes that number to EchoTo;
    // the program's own lines use descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, traceFd, 2);
    pid_t pid = 0;
    ChildRun run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal gets 128 plus the signal number: an abort, signal 6, gives
        // 134 and cannot pass for the expected 0.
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

} // namespace

namespace scenarios {
std::ostream& operator<<(std::ostream& out, const Scenario& scenario) {
    return out << scenario.name;
}
} // namespace scenarios

namespace {

class ScenarioTest : public testing::TestWithParam<scenarios::Scenario> {};

TEST_P(ScenarioTest, OutputExitCodeAndCallTrace) {
    const scenarios::Scenario& scenario = GetParam();
    const ChildRun run = RunProgram(scenario.args);
    EXPECT_EQ(trace::AsExpected(scenario.trace, run.trace), trace::Text(scenario.trace))
        << "call trace of " << scenario.name;
    EXPECT_EQ(run.output, scenario.output) << "standard output of " << scenario.name;
    EXPECT_EQ(run.exitCode, 0) << "exit code of " << scenario.name;
}

INSTANTIATE_TEST_SUITE_P(Program, ScenarioTest, testing::ValuesIn(scenarios::Scenarios()),
                         [](const testing::TestParamInfo<scenarios::Scenario>& info) {
                             // GoogleTest makes this part of the test's name, so scenario names
                             // must be unique and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

} // namespace
