// An opengl32.dll that makes every call that the program makes succeed but
// one: wglShareLists refuses to share, for the test of a row of
// scripts/run --all whose binding does not share, where the program returns
// without a line. GDI's pixel format calls come here on the program's
// behalf. It includes no windows.h, whose declarations of these functions
// are imports.
extern "C" {
namespace {
// Two contexts that are never used for drawing: only their handles are seen.
int contexts[2];
int made = 0;
} // namespace

__declspec(dllexport) int __stdcall wglChoosePixelFormat(void*, const void*) {
    return 1;
}
__declspec(dllexport) int __stdcall wglDescribePixelFormat(void*, int, unsigned, void*) {
    return 1;
}
__declspec(dllexport) int __stdcall wglGetPixelFormat(void*) {
    return 1;
}
__declspec(dllexport) int __stdcall wglSetPixelFormat(void*, int, const void*) {
    return 1;
}
__declspec(dllexport) void* __stdcall wglCreateContext(void*) {
    return &contexts[made++ % 2];
}
__declspec(dllexport) int __stdcall wglDeleteContext(void*) {
    return 1;
}
__declspec(dllexport) void* __stdcall wglGetCurrentContext() {
    return nullptr;
}
__declspec(dllexport) void* __stdcall wglGetCurrentDC() {
    return nullptr;
}
__declspec(dllexport) int __stdcall wglMakeCurrent(void*, void*) {
    return 1;
}
__declspec(dllexport) int __stdcall wglShareLists(void*, void*) {
    return 0;
}
__declspec(dllexport) unsigned __stdcall glGetError() {
    return 0;
}
__declspec(dllexport) void __stdcall glGetIntegerv(unsigned, int*) {}
}
