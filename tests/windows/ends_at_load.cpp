// An opengl32.dll that ends the process that loads it before the program's
// own code runs, for the tests of how scripts/run reports a program's end:
//   ENDS_WITH=N    ExitProcess(N)
//   ENDS_BY_CRASH  a write through a null pointer, an access violation
//   NEEDS_NOWHERE  imports a function from nowhere.dll, which the tests do
//                  not put beside it, so that the loader cannot load it
// It exports nothing: the program's imports from opengl32 are never called.
#include <windows.h>

#ifdef NEEDS_NOWHERE
__declspec(dllimport) int Nowhere();
#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
#if defined(ENDS_WITH)
    ExitProcess(ENDS_WITH);
#elif defined(ENDS_BY_CRASH)
    int* volatile nowhere = nullptr;
    *nowhere = 1;
#elif defined(NEEDS_NOWHERE)
    return Nowhere() == 0;
#endif
    return TRUE;
}
