# Tests of the Windows executable. Every Windows build inspects its own
# executable; the 64-bit one also runs under wine64 in a virtual display.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(e2e_dir ${CMAKE_CURRENT_SOURCE_DIR}/e2e)

if(GLSHARECHECK_PLATFORM STREQUAL win32)
  set(machine i386)
else()
  set(machine amd64)
endif()

set(executable_cases pe_header imports icons no_build_stamps reproducible archive)
foreach(case IN LISTS executable_cases)
  add_test(NAME executable.${case}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v executable_test.ExecutableTest.test_${case}
    WORKING_DIRECTORY ${e2e_dir})
  set_tests_properties(executable.${case} PROPERTIES ENVIRONMENT
    "GLSHARECHECK_EXE=$<TARGET_FILE:glsharecheck>;GLSHARECHECK_MACHINE=${machine};GLSHARECHECK_PRESET=${GLSHARECHECK_PRESET};GLSHARECHECK_BINARY_DIR=${PROJECT_BINARY_DIR};GLSHARECHECK_PACKAGE=${GLSHARECHECK_PACKAGE_NAME}")
endforeach()
# Builds the program again elsewhere: takes its own time.
set_tests_properties(executable.reproducible PROPERTIES TIMEOUT 300)

if(machine STREQUAL amd64)
  set(wine_cases good_run calls_of_a_good_run no_display no_opengl_driver
    output_that_cannot_be_written command_line_and_show_state_change_nothing
    twenty_runs_print_the_same_line)
  foreach(case IN LISTS wine_cases)
    add_test(NAME wine.${case}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v wine_test.WineRunTest.test_${case}
      WORKING_DIRECTORY ${e2e_dir})
    # One Wine session at a time: the cases share the project's Wine prefix.
    set_tests_properties(wine.${case} PROPERTIES
      ENVIRONMENT "GLSHARECHECK_EXE=$<TARGET_FILE:glsharecheck>"
      RESOURCE_LOCK wineprefix TIMEOUT 300 LABELS wine)
  endforeach()
endif()
