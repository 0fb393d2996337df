# Static analysis, the formatting of the tree, and the host tests under
# Valgrind. They carry the label "analysis": the host test preset runs them
# beside the behaviour tests, and the analysis test preset runs them alone.
# Each names the file and line of what it finds.
set(program_sources ${PROJECT_SOURCE_DIR}/app/main.cpp ${PROJECT_SOURCE_DIR}/glcontext/glcontext.cpp)

find_program(CLANG_TIDY NAMES clang-tidy REQUIRED)
add_test(NAME analysis.clang-tidy
  COMMAND ${CMAKE_COMMAND} -DCLANG_TIDY=${CLANG_TIDY} -DBUILD=${PROJECT_BINARY_DIR}
    -DCOPY=${CMAKE_CURRENT_BINARY_DIR}/clang-tidy "-DSOURCES=${program_sources}"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/clang-tidy.cmake)

find_program(CPPCHECK NAMES cppcheck REQUIRED)
add_test(NAME analysis.cppcheck
  COMMAND ${CPPCHECK} --quiet --error-exitcode=1 --std=c++17 --language=c++
    --enable=warning,style,performance,portability --inline-suppr
    --suppress=missingIncludeSystem -I${PROJECT_SOURCE_DIR} -U_WIN32
    "--template={file}:{line}: {severity}: {message} [{id}]" ${program_sources})

find_program(CLANG_FORMAT NAMES clang-format REQUIRED)
file(GLOB_RECURSE formatted_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/app/*.cpp ${PROJECT_SOURCE_DIR}/app/*.h
  ${PROJECT_SOURCE_DIR}/glcontext/*.cpp ${PROJECT_SOURCE_DIR}/glcontext/*.h
  ${PROJECT_SOURCE_DIR}/platform/*.h ${PROJECT_SOURCE_DIR}/witness/*.cpp
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h)
add_test(NAME analysis.format COMMAND ${CLANG_FORMAT} --dry-run -Werror ${formatted_sources})

# The behaviour tests again, and every child they start, under memcheck.
find_program(VALGRIND NAMES valgrind REQUIRED)
add_test(NAME analysis.valgrind
  COMMAND ${VALGRIND} --quiet --error-exitcode=99 --trace-children=yes --leak-check=full
    --errors-for-leak-kinds=definite,indirect $<TARGET_FILE:glsharecheck_tests>)
# The longest of the host preset's tests, with the copy in an oddly named
# folder (host.cmake), at about 20 s: ctest starts the costliest first, so
# that the short ones go on beside it rather than after it.
set_tests_properties(analysis.valgrind PROPERTIES COST 20)

# Every branch of the program's own code taken by the behaviour tests.
if(GLSHARECHECK_COVERAGE)
  find_program(GCOVR NAMES gcovr REQUIRED)
  add_test(NAME analysis.branch-coverage
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/branch-coverage.sh ${PROJECT_SOURCE_DIR}
      ${PROJECT_BINARY_DIR} $<TARGET_FILE:glsharecheck_tests_counted>)
  set(coverage_test analysis.branch-coverage)
endif()

# The project's shell scripts, for their warnings.
find_program(SHELLCHECK NAMES shellcheck REQUIRED)
add_test(NAME analysis.shellcheck
  COMMAND ${SHELLCHECK} --severity=warning --format=gcc
    ${PROJECT_SOURCE_DIR}/scripts/run ${PROJECT_SOURCE_DIR}/scripts/setup
    ${PROJECT_SOURCE_DIR}/scripts/test ${PROJECT_SOURCE_DIR}/scripts/front
    ${PROJECT_SOURCE_DIR}/scripts/emulate
    ${PROJECT_SOURCE_DIR}/scripts/layer
    ${PROJECT_SOURCE_DIR}/.ci/run ${CMAKE_CURRENT_SOURCE_DIR}/branch-coverage.sh)

set_tests_properties(analysis.clang-tidy analysis.cppcheck analysis.format analysis.valgrind
  analysis.shellcheck ${coverage_test} PROPERTIES LABELS analysis)

