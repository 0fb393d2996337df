// Checks the table of scenarios on a real platform: runs the test copy of the
// program, whose platform calls go through the recorder glrec.dll,
// once for each scenario, and compares its call trace, what it printed (CR LF
// taken as LF) and its exit code with the table. Each run must end within its
// time, without a crash.
//
//   scenario_runner PROGRAM.exe [SCENARIO]
//
// Prints a line for each scenario, what differs for those that fail, and last
// "N passed, M failed"; exits with 1 if any failed. Stops at the first
// scenario that hangs: the ones after it would most likely hang too.
#include "tracing/scenarios.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A run of the program takes a second or two; one that takes this long hangs.
constexpr DWORD kTimeoutMilliseconds = 30000;

struct Run {
    bool started = false;
    // Why the program could not be started: CreateProcessA's own error, read
    // before the calls that follow it set another.
    DWORD startError = 0;
    bool ended = false;
    DWORD exitCode = 0;
    std::string output;
    std::string trace;
};

// The script words that glrec.dll reads, the command line and the show state,
// from the arguments that the table gives the host start-up.
struct Situation {
    std::string script;
    std::string commandLine;
    WORD show = SW_SHOWDEFAULT;
    std::string error;
};

Situation SituationOf(const std::vector<std::string>& args) {
    Situation situation;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--current-pair") {
            situation.script += " current-pair";
        } else if (arg == "--fail" && hasValue) {
            situation.script += " fail=" + args[++i];
        } else if (arg == "--gl-error" && hasValue) {
            situation.script += " gl-error=" + args[++i];
        } else if (arg == "--cmdline" && hasValue) {
            situation.commandLine = args[++i];
        } else if (arg == "--show" && hasValue) {
            situation.show = static_cast<WORD>(std::stoi(args[++i]));
        } else {
            situation.error = "no real-platform script for the argument " + arg;
        }
    }
    return situation;
}

std::string ReadFile(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

std::string WithoutCarriageReturns(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            result += text[i];
    return result;
}

Run RunProgram(const std::string& program, const Situation& situation, const std::string& folder) {
    const std::string tracePath = folder + "glsharecheck-trace.txt";
    const std::string outputPath = folder + "glsharecheck-output.txt";
    DeleteFileA(tracePath.c_str());
    SetEnvironmentVariableA("GLSHARECHECK_TRACE", tracePath.c_str());
    SetEnvironmentVariableA("GLSHARECHECK_SCRIPT", situation.script.c_str());

    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = situation.show;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    std::string commandLine = "\"" + program + "\"";
    if (!situation.commandLine.empty())
        commandLine += " " + situation.commandLine;
    PROCESS_INFORMATION process = {};
    Run run;
    run.started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &startup, &process) != FALSE;
    if (!run.started)
        run.startError = GetLastError();
    CloseHandle(output);
    if (run.started) {
        run.ended = WaitForSingleObject(process.hProcess, kTimeoutMilliseconds) == WAIT_OBJECT_0;
        if (!run.ended)
            TerminateProcess(process.hProcess, 255);
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    run.output = WithoutCarriageReturns(ReadFile(outputPath));
    run.trace = ReadFile(tracePath);
    DeleteFileA(outputPath.c_str());
    DeleteFileA(tracePath.c_str());
    return run;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start) + " (no line end)");
    return lines;
}

// Both texts from the first line in which they differ.
void ShowDifference(const char* name, const char* what, const std::string& expected,
                    const std::string& actual) {
    const std::vector<std::string> want = Lines(expected);
    const std::vector<std::string> got = Lines(actual);
    std::size_t same = 0;
    while (same < want.size() && same < got.size() && want[same] == got[same])
        ++same;
    std::printf("  %s: %s differs from line %zu on\n", name, what, same + 1);
    for (std::size_t i = same; i < want.size(); ++i)
        std::printf("    - %s\n", want[i].c_str());
    for (std::size_t i = same; i < got.size(); ++i)
        std::printf("    + %s\n", got[i].c_str());
}

// Whether the scenario passes; shows what went wrong when it does not, and
// sets hung when the program had to be ended.
bool Check(const std::string& program, const scenarios::Scenario& scenario,
           const std::string& folder, bool& hung) {
    const Situation situation = SituationOf(scenario.args);
    if (!situation.error.empty()) {
        std::printf("  %s: %s\n", scenario.name, situation.error.c_str());
        return false;
    }
    const Run run = RunProgram(program, situation, folder);
    if (!run.started) {
        std::printf("  %s: cannot start %s (error %lu)\n", scenario.name, program.c_str(),
                    run.startError);
        return false;
    }
    bool passed = true;
    if (!run.ended) {
        std::printf("  %s: did not end within %lu s\n", scenario.name, kTimeoutMilliseconds / 1000);
        hung = true;
        passed = false;
    }
    if (run.exitCode != 0) {
        std::printf("  %s: exit code %#lx, not 0\n", scenario.name, run.exitCode);
        passed = false;
    }
    const std::string trace = trace::Text(scenario.trace);
    const std::string recorded = trace::AsExpected(scenario.trace, run.trace);
    if (recorded != trace) {
        ShowDifference(scenario.name, "the call trace", trace, recorded);
        passed = false;
    }
    if (run.output != scenario.output) {
        ShowDifference(scenario.name, "standard output", scenario.output, run.output);
        passed = false;
    }
    return passed;
}

// A Unix path, as the tests give it, names the same file on drive Z:.
std::string WindowsPath(std::string path) {
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: scenario_runner PROGRAM.exe [SCENARIO]\n");
        return 2;
    }
    const std::string program = WindowsPath(argv[1]);
    char folder[MAX_PATH] = {};
    GetTempPathA(sizeof folder, folder);

    int passed = 0;
    int failed = 0;
    for (const scenarios::Scenario& scenario : scenarios::Scenarios()) {
        if (argc == 3 && std::string(argv[2]) != scenario.name)
            continue;
        bool hung = false;
        const bool ok = Check(program, scenario, folder, hung);
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", scenario.name);
        std::fflush(stdout);
        ++(ok ? passed : failed);
        if (hung) {
            std::printf("stopped after %s, which hung\n", scenario.name);
            break;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
