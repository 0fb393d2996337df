// glsharecheck: checks that the OpenGL binding can create two contexts on
// hidden windows, make the second share the first one's display lists, and
// bind the second to this thread. Prints the maximum modelview stack depth
// that the bound context reports, and an OpenGL error if one is recorded.
#include "glcontext/glcontext.h"
#include "platform/platform.h"

#include <cstdio>

// The exit code is 0 on every path: a run that got as far as binding the
// context is told from one that did not by its output alone.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPSTR /*lpCmdLine*/,
                   int /*nShowCmd*/) {
    g_hInstance = hInstance;

    // On an early return, what was created is released by the destructors of
    // the two contexts during exit processing.
    if (!RegisterDummyWindowClass()) {
        return 0;
    }
    if (!g_primaryContext.Create(0, 0, false)) {
        return 0;
    }
    if (!g_secondaryContext.Create(0, 0, true)) {
        return 0;
    }
    if (!g_secondaryContext.MakeCurrent()) {
        return 0;
    }

    // Stays 0 if the implementation writes nothing back.
    GLint maxDepth = 0;
    glGetIntegerv(GL_MAX_MODELVIEW_STACK_DEPTH, &maxDepth);
    std::printf("WinMain - ModelView stack depth is %i\n", maxDepth);

    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        // Some GLU implementations return null for codes they do not know.
        const GLubyte* text = gluErrorString(error);
        std::printf("WinMain - OpenGL error: %s\n",
                    text != nullptr ? reinterpret_cast<const char*>(text) : "(null)");
    }

    g_secondaryContext.Release();
    g_secondaryContext.Destroy();
    g_primaryContext.Destroy();
    UnregisterDummyWindowClass();
    return 0;
}
