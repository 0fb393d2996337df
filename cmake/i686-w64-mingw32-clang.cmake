# The shipped 32-bit program built by Clang instead of GCC, against the same
# MinGW-w64 headers and libraries.
set(MINGW_TRIPLE i686-w64-mingw32)
set(MINGW_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

find_program(CMAKE_CXX_COMPILER NAMES clang++ REQUIRED)
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})

# Clang finds MinGW-w64's own headers and libraries, but not the C++ library
# of Debian's MinGW-w64 GCC, whose directory is named after its thread model
# (for example 12-win32): name it. The -win32 model needs no winpthread DLL.
file(GLOB MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${MINGW_TRIPLE}/*-win32)
if(NOT MINGW_GCC_DIRS)
  message(FATAL_ERROR "No MinGW-w64 GCC with the win32 thread model in /usr/lib/gcc/${MINGW_TRIPLE}")
endif()
list(GET MINGW_GCC_DIRS -1 MINGW_GCC_DIR)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
  ${MINGW_GCC_DIR}/include/c++ ${MINGW_GCC_DIR}/include/c++/${MINGW_TRIPLE})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${MINGW_GCC_DIR}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${MINGW_GCC_DIR}")
