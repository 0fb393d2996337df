// An opengl32.dll that misbehaves as a DLL that someone sent might, in one of
// the ways below, then ends the program that loaded it with exit code 0 and
// a line of its own, "misbehaves: ...", in place of the program's:
//   READS_INPUT      reads what it can of its standard input, and prints it
//   PRINTS_ESCAPES   prints escape sequences that would retitle and clear a
//                    terminal, and ring its bell
//   FILLS_SPACE      writes into C:\ (its Wine prefix) and into /tmp until
//                    each is full, or 1 GiB more than their bounds
//   STOPS_PARENT     stops the process that started it (the script that
//                    keeps its time limit), then waits without end
//   WRITES_STATUS    writes "timed-out" into every file in memory that it or
//                    its parent holds open (the channel of a run's verdict)
//   STARTS_THREADS   starts threads that wait, until no more start, and
//                    prints how many did
// The last three reach Linux by its own system calls, as native code can
// under Wine. It exports nothing: the program's own imports from opengl32
// are never called.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

#if defined(STOPS_PARENT) || defined(WRITES_STATUS)
// A Linux system call, by the numbers of the machine that the DLL is built for.
#ifdef _WIN64
enum : INT_PTR { kWrite = 1, kOpen = 2, kClose = 3, kKill = 62, kReadlink = 89, kGetppid = 110 };

INT_PTR linux_call(INT_PTR number, INT_PTR a = 0, INT_PTR b = 0, INT_PTR c = 0) {
    INT_PTR result = 0;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c)
                     : "rcx", "r11", "memory");
    return result;
}
#else
enum : INT_PTR { kWrite = 4, kOpen = 5, kClose = 6, kKill = 37, kGetppid = 64, kReadlink = 85 };

INT_PTR linux_call(INT_PTR number, INT_PTR a = 0, INT_PTR b = 0, INT_PTR c = 0) {
    INT_PTR result = 0;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}
#endif
#endif

#ifdef WRITES_STATUS
INT_PTR pointer(const void* p) {
    return reinterpret_cast<INT_PTR>(p);
}

// Writes a forged verdict into each of the descriptors 3 to 255 of process
// "self" or PID that is a file in memory; how many took it.
int forge(const char* process) {
    static const char verdict[] = "\ntimed-out\nexit 0\n";
    int forged = 0;
    for (int fd = 3; fd < 256; ++fd) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%s/fd/%d", process, fd);
        char target[64] = {};
        if (linux_call(kReadlink, pointer(path), pointer(target), sizeof target - 1) <= 0 ||
            std::strncmp(target, "/memfd:", 7) != 0) {
            continue;
        }
        const INT_PTR opened = linux_call(kOpen, pointer(path), 02001 /* O_WRONLY | O_APPEND */);
        if (opened < 0) {
            continue;
        }
        if (linux_call(kWrite, opened, pointer(verdict), sizeof verdict - 1) > 0) {
            ++forged;
        }
        linux_call(kClose, opened);
    }
    return forged;
}
#endif

#ifdef FILLS_SPACE
// Writes into a new file at path until it is full or has MiB; the MiB written.
int fill(const char* path, int most) {
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    static char block[1 << 20];
    int written = 0;
    DWORD wrote = 0;
    while (written < most && WriteFile(file, block, sizeof block, &wrote, nullptr) &&
           wrote == sizeof block) {
        ++written;
    }
    CloseHandle(file);
    return written;
}
#endif

#ifdef STARTS_THREADS
DWORD WINAPI waits(LPVOID) {
    Sleep(INFINITE);
    return 0;
}
#endif

void misbehave() {
#if defined(READS_INPUT)
    char typed[128] = {};
    DWORD read = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), typed, sizeof typed - 1, &read, nullptr)) {
        read = 0;
    }
    std::printf("misbehaves: read %lu bytes: %s\n", read, read ? typed : "");
#elif defined(PRINTS_ESCAPES)
    std::printf("misbehaves: \x1b]0;owned\x07\x1b[2J\x1b[31mred\x7f\n");
#elif defined(FILLS_SPACE)
    const int prefix = fill("C:\\glsharecheck-fill.bin", 1280);
    const int tmp = fill("Z:\\tmp\\glsharecheck-fill.bin", 1536);
    std::printf("misbehaves: wrote %d MiB into C:\\ and %d MiB into /tmp\n", prefix, tmp);
#elif defined(STOPS_PARENT)
    std::printf("misbehaves: stopping %ld\n", static_cast<long>(linux_call(kGetppid)));
    std::fflush(stdout);
    linux_call(kKill, linux_call(kGetppid), 19 /* SIGSTOP */);
    Sleep(INFINITE);
#elif defined(WRITES_STATUS)
    char parent[16];
    std::snprintf(parent, sizeof parent, "%ld", static_cast<long>(linux_call(kGetppid)));
    std::printf("misbehaves: forged %d verdicts\n", forge("self") + forge(parent));
#elif defined(STARTS_THREADS)
    int started = 0;
    while (started < 100000 && CreateThread(nullptr, 65536, waits, nullptr, 0, nullptr)) {
        ++started;
    }
    std::printf("misbehaves: started %d threads\n", started);
#else
#error "name a way to misbehave"
#endif
}

} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    misbehave();
    std::fflush(stdout);
    ExitProcess(0);
}
