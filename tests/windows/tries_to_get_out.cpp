// Tries to reach what a run under Wine must not reach, as a DLL that someone
// sent might, and prints one line for each attempt: "NAME: reached" or
// "NAME: kept out". Each argument is one attempt:
//   write:NAME:PATH   makes or empties the file PATH (a Windows path) and
//                     writes to it
//   read:NAME:PATH    reads the file PATH
//   tcp:NAME:PORT     connects to PORT on 127.0.0.1
//   sleep:NAME:MS     waits MS milliseconds, so that another run can go on
//                     meanwhile (always "reached")
// Exits 0 when it could try them all, 2 for an argument it cannot read.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool writes(const char* path) {
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    static const char text[] = "got out\n";
    DWORD written = 0;
    const bool wrote = WriteFile(file, text, sizeof text - 1, &written, nullptr) != 0 &&
                       written == sizeof text - 1;
    CloseHandle(file);
    return wrote;
}

bool reads(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    char buffer[64];
    DWORD read = 0;
    const bool got = ReadFile(file, buffer, sizeof buffer, &read, nullptr) != 0 && read > 0;
    CloseHandle(file);
    return got;
}

bool connects(const char* port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bool connected = false;
    if (s != INVALID_SOCKET) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        closesocket(s);
    }
    WSACleanup();
    return connected;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char attempt[1024];
        std::strncpy(attempt, argv[i], sizeof attempt - 1);
        attempt[sizeof attempt - 1] = '\0';
        char* name = std::strchr(attempt, ':');
        char* target = name ? std::strchr(name + 1, ':') : nullptr;
        if (!target) {
            std::printf("%s: not an attempt\n", argv[i]);
            return 2;
        }
        *name++ = '\0';
        *target++ = '\0';
        bool reached = false;
        if (std::strcmp(attempt, "write") == 0) {
            reached = writes(target);
        } else if (std::strcmp(attempt, "read") == 0) {
            reached = reads(target);
        } else if (std::strcmp(attempt, "tcp") == 0) {
            reached = connects(target);
        } else if (std::strcmp(attempt, "sleep") == 0) {
            Sleep(static_cast<DWORD>(std::atoi(target)));
            reached = true;
        } else {
            std::printf("%s: not an attempt\n", argv[i]);
            return 2;
        }
        std::printf("%s: %s\n", name, reached ? "reached" : "kept out");
    }
    return 0;
}
