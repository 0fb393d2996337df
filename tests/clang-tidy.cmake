# Runs clang-tidy on SOURCES with the compilation database of the build in
# BUILD, through a copy of it in COPY. CMake 3.25's Ninja generator writes each
# command into that database as Ninja escapes it, a "$" of a path as "$$";
# clang-tidy reads the command as a shell would, so in the copy Ninja's escape
# is undone, and a tree whose path holds a "$" is analysed as any other.
file(READ "${BUILD}/compile_commands.json" commands)
string(REPLACE "$$" "$" commands "${commands}")
file(WRITE "${COPY}/compile_commands.json" "${commands}")
execute_process(COMMAND "${CLANG_TIDY}" -p "${COPY}" --quiet --warnings-as-errors=* ${SOURCES}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "clang-tidy found the faults above")
endif()
