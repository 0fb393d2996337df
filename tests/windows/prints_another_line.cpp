// Stands in for glsharecheck.exe in an unpacked release, for the test that
// the release's check fails on what the program must not print: a depth below
// the least that OpenGL allows.
#include <cstdio>

int main() {
    std::printf("WinMain - ModelView stack depth is 7\n");
    return 0;
}
