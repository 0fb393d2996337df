// An opengl32.dll that ends the program that loads it, before the program's
// own line can be printed, for the tests of how scripts/run reports how a
// program ended:
//   ENDS_WITH=N    ExitProcess(N) as the DLL is loaded
//   NEEDS_NOWHERE  imports a function from nowhere.dll, which the tests do
//                  not put beside it, so that the loader cannot load it
// It exports nothing: the program's own imports from opengl32 are never
// called.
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
#elif defined(NEEDS_NOWHERE)
    return Nowhere() == 0;
#else
    return TRUE;
#endif
}
