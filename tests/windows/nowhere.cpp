// The DLL that ends_at_load.cpp's NEEDS_NOWHERE form imports from, built only
// so that it can be linked; the tests never put it where the loader looks.
__declspec(dllexport) int Nowhere() {
    return 0;
}
