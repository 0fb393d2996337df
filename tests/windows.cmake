# Tests of the Windows executable. Every Windows build inspects its own
# executable and runs it under Wine in a virtual display: the 32-bit builds
# under Wine 10 in its WoW64 mode, the 64-bit one under Debian 12's wine64.
# Debian's own Python, which has Debian's pefile.
find_program(GLSHARECHECK_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(e2e_dir ${CMAKE_CURRENT_SOURCE_DIR}/e2e)

if(GLSHARECHECK_PLATFORM STREQUAL win32)
  set(machine i386)
  set(wine wow64)
else()
  set(machine amd64)
  set(wine wine64)
endif()

# Starts the program with a show state of the test's choosing, as the shell does.
add_executable(launch windows/launch.cpp)
target_link_libraries(launch PRIVATE glsharecheck_warnings)
target_link_options(launch PRIVATE -static)

set(executable_cases pe_header imports size icons version no_build_stamps reproducible archive)
foreach(case IN LISTS executable_cases)
  add_test(NAME executable.${case}
    COMMAND ${GLSHARECHECK_PYTHON} -m unittest -v executable_test.ExecutableTest.test_${case}
    WORKING_DIRECTORY ${e2e_dir})
  set_tests_properties(executable.${case} PROPERTIES ENVIRONMENT
    "GLSHARECHECK_EXE=$<TARGET_FILE:glsharecheck>;GLSHARECHECK_MACHINE=${machine};GLSHARECHECK_PRESET=${GLSHARECHECK_PRESET};GLSHARECHECK_BINARY_DIR=${PROJECT_BINARY_DIR};GLSHARECHECK_PACKAGE=${GLSHARECHECK_PACKAGE_NAME};GLSHARECHECK_VERSION=${PROJECT_VERSION};GLSHARECHECK_SOURCE_DATE_EPOCH=${GLSHARECHECK_SOURCE_DATE_EPOCH}")
endforeach()
# Builds the program again elsewhere: takes its own time.
set_tests_properties(executable.reproducible PROPERTIES TIMEOUT 300)

set(wine_cases good_run calls_of_a_good_run no_display no_opengl_driver
  output_that_cannot_be_written command_line_and_show_state_change_nothing
  twenty_runs_print_the_same_line)
foreach(case IN LISTS wine_cases)
  add_test(NAME wine.${case}
    COMMAND ${GLSHARECHECK_PYTHON} -m unittest -v wine_test.WineRunTest.test_${case}
    WORKING_DIRECTORY ${e2e_dir})
  # One Wine session at a time: the cases share the project's Wine prefix.
  set_tests_properties(wine.${case} PROPERTIES
    ENVIRONMENT "GLSHARECHECK_EXE=$<TARGET_FILE:glsharecheck>;GLSHARECHECK_WINE=${wine};GLSHARECHECK_LAUNCH=$<TARGET_FILE:launch>"
    RESOURCE_LOCK wineprefix-${wine} TIMEOUT 300 LABELS wine)
endforeach()
