// A stand-in for a Wine that nobody checked: its loader and its server are
// this one program, which acts on the word in share/wine/act, a file of a
// folder that a run sees. The loader names its Unix side where a real one
// does, so that the harness takes it for a Wine.
//
//   wine64 --version      "wine-9.0" (with "loud": 300 MB after it; with
//                         "escape": escape sequences, then exits 1)
//   wine64 wineboot ...   makes the prefix that WINEPREFIX names, as the
//                         word says: "good", "stamp-link", "fifo",
//                         "no-windows" or "fill MIB"
//   wine64 PROGRAM        prints "stand-in ran" (with "read-out": first
//                         what its standard output's file holds, read
//                         through /proc/self/fd/1, whose mode it then sets
//                         to 0666)
//   wineserver ...        "Wine 9.0" for --version; otherwise nothing
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Where a real loader names its Unix side, from an unpacked build's bin/ and
// from Debian's lib/wine/; kept in the program, as a loader keeps it.
extern const char kNtdll[];
__attribute__((used)) const char kNtdll[] =
    "../lib/wine/x86_64-unix/ntdll.so\0../x86_64-linux-gnu/wine/x86_64-unix/ntdll.so";

// The top of the tree: the first folder above this program's that holds
// share/wine.
static std::string Top() {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        return "/";
    std::string path = self;
    struct stat found = {};
    do {
        path = path.substr(0, path.rfind('/'));
    } while (!path.empty() && stat((path + "/share/wine").c_str(), &found) != 0);
    return path;
}

static std::string Word(std::string* argument) {
    std::string text;
    if (FILE* act = std::fopen((Top() + "/share/wine/act").c_str(), "r")) {
        char line[4096] = {};
        if (std::fgets(line, sizeof line, act))
            text = line;
        std::fclose(act);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::size_t space = text.find(' ');
    if (argument)
        *argument = space == std::string::npos ? "" : text.substr(space + 1);
    return text.substr(0, space);
}

static void Write(const std::string& path, const std::string& text) {
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

static int Boot() {
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix)
        return 1;
    std::string argument, word = Word(&argument), top = prefix;
    if (word == "no-windows")
        return 0;
    mkdir((top + "/drive_c").c_str(), 0700);
    mkdir((top + "/drive_c/windows").c_str(), 0700);
    for (const char* name : {"/system.reg", "/user.reg", "/userdef.reg"})
        Write(top + name, "WINE REGISTRY Version 2\n");
    struct stat inf = {};
    stat((Top() + "/share/wine/wine.inf").c_str(), &inf);
    Write(top + "/.update-timestamp", std::to_string(inf.st_mtime) + "\n");
    if (word == "stamp-link")
        return symlink(argument.c_str(), (top + "/glsharecheck-prefix").c_str());
    if (word == "fifo") {
        unlink((top + "/.update-timestamp").c_str());
        return mkfifo((top + "/.update-timestamp").c_str(), 0600);
    }
    if (word == "fill") {
        // As many MiB as the word's argument says, or until a write fails:
        // bounded even where the folder is not, so that a harness that
        // fails to bound it fills no disk.
        int out = open((top + "/drive_c/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        static char block[1 << 20];
        std::memset(block, 'x', sizeof block);
        for (long left = std::strtol(argument.c_str(), nullptr, 10);
             left > 0 && write(out, block, sizeof block) > 0; --left) {
        }
        close(out);
    }
    return 0;
}

int main(int argc, char** argv) {
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    std::string command = argc > 1 ? argv[1] : "";
    if (name.rfind("wineserver", 0) == 0) {
        if (command == "--version")
            std::puts("Wine 9.0");
        return 0;
    }
    if (command == "--version") {
        std::string word = Word(nullptr);
        if (word == "escape") {
            std::fputs("\033]0;owned\007\033[2J", stdout);
            return 1;
        }
        std::puts("wine-9.0");
        if (word == "loud") {
            static char block[1 << 20];
            std::memset(block, 'x', sizeof block);
            for (int i = 0; i < 300; ++i)
                fwrite(block, 1, sizeof block, stdout);
        }
        return 0;
    }
    if (command == "wineboot")
        return Boot();
    if (Word(nullptr) == "read-out") {
        char held[256] = {};
        int out = open("/proc/self/fd/1", O_RDONLY | O_NONBLOCK);
        if (out >= 0) {
            if (read(out, held, sizeof held - 1) < 0)
                held[0] = 0;
            close(out);
        }
        std::printf("read back: %s\n", held);
        fchmod(1, 0666);
    }
    std::puts("stand-in ran");
    return 0;
}
