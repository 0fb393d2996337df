# MinGW-w64's GCC. Its -win32 thread model needs no winpthread DLL.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
find_program(CMAKE_CXX_COMPILER NAMES ${MINGW_TRIPLE}-g++-win32 ${MINGW_TRIPLE}-g++ REQUIRED)
