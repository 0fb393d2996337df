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

# Where the test copy of the program that records its calls goes (below).
set(recorded_dir ${CMAKE_CURRENT_BINARY_DIR}/recorded)

# Starts the program with a show state of the test's choosing, as the shell does.
add_executable(launch windows/launch.cpp)
target_link_libraries(launch PRIVATE glsharecheck_warnings)
target_link_options(launch PRIVATE -static)

set(executable_cases pe_header imports size icons version no_build_stamps reproducible archive
  archive_takes_the_time_of_the_commit_packed)
foreach(case IN LISTS executable_cases)
  add_test(NAME executable.${case}
    COMMAND ${GLSHARECHECK_PYTHON} -m unittest -v executable_test.ExecutableTest.test_${case}
    WORKING_DIRECTORY ${e2e_dir})
  set_tests_properties(executable.${case} PROPERTIES ENVIRONMENT
    "GLSHARECHECK_EXE=$<TARGET_FILE:glsharecheck>;GLSHARECHECK_MACHINE=${machine};GLSHARECHECK_PRESET=${GLSHARECHECK_PRESET};GLSHARECHECK_BINARY_DIR=${PROJECT_BINARY_DIR};GLSHARECHECK_PACKAGE=${GLSHARECHECK_PACKAGE_NAME};GLSHARECHECK_VERSION=${PROJECT_VERSION}")
endforeach()
# These build the program again elsewhere: they take their own time.
set_tests_properties(executable.reproducible executable.archive_takes_the_time_of_the_commit_packed
  PROPERTIES TIMEOUT 300)

# What a Wine test says when this machine's kernel cannot run 32-bit code, so
# that the 32-bit build cannot run under Wine's WoW64 mode here: the test is
# then skipped, and counted apart.
set(no_32bit_code "runs no 32-bit code")

set(wine_cases good_run calls_of_a_good_run no_display no_opengl_driver
  output_that_cannot_be_written command_line_and_show_state_change_nothing
  exit_processing_reaches_the_system twenty_runs_print_the_same_line an_ordinary_user_runs_it)
set(wine_environment GLSHARECHECK_EXE=$<TARGET_FILE:glsharecheck> GLSHARECHECK_WINE=${wine}
  GLSHARECHECK_LAUNCH=$<TARGET_FILE:launch> GLSHARECHECK_RECORDED=${recorded_dir}/glsharecheck.exe)

# Adds NAME: the case of wine_test.py, run under the Wine that the prefix
# names, with the extra environment and properties given. One Wine session at
# a time: the cases share the project's Wine prefix.
function(add_wine_case name case prefix environment)
  add_test(NAME ${name}
    COMMAND ${GLSHARECHECK_PYTHON} -m unittest -v wine_test.WineRunTest.test_${case}
    WORKING_DIRECTORY ${e2e_dir})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${wine_environment};${environment}"
    RESOURCE_LOCK ${prefix} TIMEOUT 300 LABELS wine
    SKIP_REGULAR_EXPRESSION "${no_32bit_code}" ${ARGN})
endfunction()

foreach(case IN LISTS wine_cases)
  add_wine_case(wine.${case} ${case} wineprefix-${wine} "")
endforeach()

# The 64-bit build runs under Wine 10 too: as an ordinary user, it takes the
# same unprivileged path through the WoW64 root as the 32-bit one.
if(wine STREQUAL wine64)
  add_wine_case(wow64.an_ordinary_user_runs_it an_ordinary_user_runs_it wineprefix-wow64
    GLSHARECHECK_WINE=wow64)
endif()

# The other platforms (Mesa's own WGL, Wine's Wayland driver) are run by the
# shipped build and the 64-bit one; the Clang build of the same sources meets
# the same platform as the shipped one, and is not run on them again.
if(GLSHARECHECK_PRESET STREQUAL win32-clang)
  set(other_platforms OFF)
else()
  set(other_platforms ON)
endif()

if(other_platforms)
  # The cases that do not read Wine's own calls again, on an OpenGL binding that
  # Wine did not write: Mesa's own WGL, its opengl32.dll beside the program and
  # loaded natively. The build of it, made once per user, comes first; a kernel
  # that runs no 32-bit code has no use for the 32-bit one.
  if(machine STREQUAL i386)
    set(mesa_arch i686)
    set(mesa_build sh -c "'$0/kernel-runs-32bit' && exec '$0/mesa-wgl' i686 || echo 'this kernel ${no_32bit_code}'" ${PROJECT_SOURCE_DIR}/scripts)
  else()
    set(mesa_arch x86_64)
    set(mesa_build ${PROJECT_SOURCE_DIR}/scripts/mesa-wgl x86_64)
  endif()
  add_test(NAME mesa.build COMMAND ${mesa_build})
  set_tests_properties(mesa.build PROPERTIES FIXTURES_SETUP mesa TIMEOUT 1800 LABELS wine
    SKIP_REGULAR_EXPRESSION "${no_32bit_code}")
  set(mesa_cases good_run output_that_cannot_be_written
    command_line_and_show_state_change_nothing twenty_runs_print_the_same_line)
  foreach(case IN LISTS mesa_cases)
    add_wine_case(mesa.${case} ${case} wineprefix-${wine} GLSHARECHECK_OPENGL32=${mesa_arch}
      FIXTURES_REQUIRED mesa)
  endforeach()

  # The cases that apply on Wine 10's Wayland driver, on a headless compositor,
  # where Wine's OpenGL goes through EGL rather than GLX. The 64-bit build runs
  # there too, under Wine 10.
  set(wayland_environment "GLSHARECHECK_WINE=wow64;GLSHARECHECK_DISPLAY=wayland")
  set(wayland_cases good_run calls_of_a_good_run no_opengl_driver output_that_cannot_be_written
    command_line_and_show_state_change_nothing exit_processing_reaches_the_system
    twenty_runs_print_the_same_line)
  foreach(case IN LISTS wayland_cases)
    add_wine_case(wayland.${case} ${case} wineprefix-wow64 "${wayland_environment}")
  endforeach()
endif()

# The table of scenarios on the real platform: a test copy of the program
# whose platform calls go through the recording stand-in glrec.dll, run once
# for each scenario by scenario_runner.
# Each call that the stand-in records, with the bytes of its arguments, which
# 32-bit stdcall names carry.
set(recorded_calls RegisterClassA:4 UnregisterClassA:8 DefWindowProcA:16 CreateWindowExA:48
  GetDC:4 ReleaseDC:8 DestroyWindow:4 ChoosePixelFormat:8 SetPixelFormat:12 wglCreateContext:4
  wglDeleteContext:4 wglShareLists:8 wglMakeCurrent:8 wglGetCurrentDC:0 wglGetCurrentContext:0
  glGetIntegerv:8 glGetError:0 gluErrorString:4)
set(exports "LIBRARY glrec.dll\nEXPORTS\n")
foreach(call IN LISTS recorded_calls)
  string(REPLACE ":" ";" fields ${call})
  list(GET fields 0 name)
  list(GET fields 1 bytes)
  if(machine STREQUAL i386)
    string(APPEND exports "  ${name}=Recorded_${name}@${bytes}\n")
  else()
    string(APPEND exports "  ${name}=Recorded_${name}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/glrec.def "${exports}")

add_library(glrec SHARED windows/recorder.cpp ${CMAKE_CURRENT_BINARY_DIR}/glrec.def)
set_target_properties(glrec PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${recorded_dir})
target_include_directories(glrec PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(glrec PRIVATE glsharecheck_warnings opengl32 glu32)
target_link_options(glrec PRIVATE -static)

add_custom_command(OUTPUT ${recorded_dir}/glsharecheck.exe
  COMMAND ${GLSHARECHECK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/rename_imports.py
    $<TARGET_FILE:glsharecheck> ${recorded_dir}/glsharecheck.exe
  DEPENDS glsharecheck ${CMAKE_CURRENT_SOURCE_DIR}/windows/rename_imports.py
  COMMENT "Writing the test copy of the program that records its calls")
add_custom_target(recorded_program ALL DEPENDS ${recorded_dir}/glsharecheck.exe glrec)

add_executable(scenario_runner windows/scenario_runner.cpp)
target_include_directories(scenario_runner PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(scenario_runner PRIVATE glsharecheck_warnings)
target_link_options(scenario_runner PRIVATE -static)

# The table runs through recorded.py, on Wine's own binding and on the other
# platforms, where it checks that each run was served as it should be: on
# Mesa's own WGL, which the stand-in passes the calls on to, and on Wine's
# Wayland driver.
function(add_recorded_case name prefix environment)
  add_test(NAME ${name}
    COMMAND ${GLSHARECHECK_PYTHON} recorded.py $<TARGET_FILE:scenario_runner>
      ${recorded_dir}/glsharecheck.exe ${recorded_dir}/glrec.dll
    WORKING_DIRECTORY ${e2e_dir})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${wine_environment};${environment}"
    RESOURCE_LOCK ${prefix} TIMEOUT 600 LABELS wine
    SKIP_REGULAR_EXPRESSION "${no_32bit_code}" ${ARGN})
endfunction()
add_recorded_case(recorded.scenarios wineprefix-${wine} "")
if(other_platforms)
  add_recorded_case(mesa.recorded_scenarios wineprefix-${wine} GLSHARECHECK_OPENGL32=${mesa_arch}
    FIXTURES_REQUIRED mesa)
  add_recorded_case(wayland.recorded_scenarios wineprefix-wow64 "${wayland_environment}")
endif()
