// Prints which OpenGL serves a program started from this folder, a line each:
//   GL_VENDOR: ...
//   GL_RENDERER: ...
//   GL_VERSION: ...
// for the log of a check: a context on a hidden window, made current, asked
// for its strings. Exits 1, saying which step failed, where there is none.
#include <windows.h>

#include <GL/gl.h>
#include <cstdio>

namespace {

int failed(const char* step) {
    std::printf("gl_strings: %s failed\n", step);
    return 1;
}

} // namespace

int main() {
    HWND window = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    if (!window) {
        return failed("CreateWindowExA");
    }
    HDC dc = GetDC(window);
    PIXELFORMATDESCRIPTOR wanted = {};
    wanted.nSize = sizeof wanted;
    wanted.nVersion = 1;
    wanted.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
    wanted.iPixelType = PFD_TYPE_RGBA;
    wanted.cColorBits = 24;
    const int format = ChoosePixelFormat(dc, &wanted);
    if (format == 0 || !SetPixelFormat(dc, format, &wanted)) {
        return failed("choosing a pixel format");
    }
    HGLRC context = wglCreateContext(dc);
    if (!context || !wglMakeCurrent(dc, context)) {
        return failed("making a context current");
    }
    const GLenum names[] = {GL_VENDOR, GL_RENDERER, GL_VERSION};
    const char* labels[] = {"GL_VENDOR", "GL_RENDERER", "GL_VERSION"};
    for (int i = 0; i < 3; ++i) {
        const GLubyte* text = glGetString(names[i]);
        std::printf("%s: %s\n", labels[i], text ? reinterpret_cast<const char*>(text) : "(none)");
    }
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(context);
    ReleaseDC(window, dc);
    DestroyWindow(window);
    return 0;
}
