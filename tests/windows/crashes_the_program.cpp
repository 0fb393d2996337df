// An opengl32.dll that crashes the program that uses it, for the test of how
// scripts/run reports a program that crashed: its wglChoosePixelFormat, which
// GDI's ChoosePixelFormat calls on the program's behalf, writes through a
// null pointer, and nothing in the program handles the access violation.
// It also exports, doing nothing, every other function that the program
// imports from opengl32, so that the loader finds each one here. It includes
// no windows.h, whose declarations of these functions are imports.
extern "C" {
// Read through a volatile, the pointer is not known to be null where it is
// written through, so the compiler emits the write itself, not a trap.
volatile int* volatile nowhere = nullptr;

__declspec(dllexport) int __stdcall wglChoosePixelFormat(void*, const void*) {
    *nowhere = 0;
    return 0;
}
__declspec(dllexport) void* __stdcall wglCreateContext(void*) {
    return nullptr;
}
__declspec(dllexport) int __stdcall wglDeleteContext(void*) {
    return 0;
}
__declspec(dllexport) void* __stdcall wglGetCurrentContext() {
    return nullptr;
}
__declspec(dllexport) void* __stdcall wglGetCurrentDC() {
    return nullptr;
}
__declspec(dllexport) int __stdcall wglMakeCurrent(void*, void*) {
    return 0;
}
__declspec(dllexport) int __stdcall wglShareLists(void*, void*) {
    return 0;
}
__declspec(dllexport) unsigned __stdcall glGetError() {
    return 0;
}
__declspec(dllexport) void __stdcall glGetIntegerv(unsigned, int*) {}
}
