# Tests of the Windows executable. Every Windows build inspects its own
# executable and runs it under Wine in a virtual display, on the platforms that
# tests/platforms.txt names.
set(e2e_dir ${CMAKE_CURRENT_SOURCE_DIR}/e2e)

# The Wines, their prefixes and the limits are scripts/facts.py's facts,
# read by cmake/python-cases.cmake. Each fact is named in capitals, with a
# build's or a Wine's name in it.
function(fact variable name)
  string(TOUPPER "GLSHARECHECK_${name}" name)
  string(REPLACE "-" "_" name ${name})
  set(${variable} ${${name}} PARENT_SCOPE)
endfunction()
# This build's machine, and the arch of Mesa's WGL for it.
fact(machine machine_${GLSHARECHECK_PRESET})
fact(mesa_arch mesa_arch_${GLSHARECHECK_PRESET})
# No test asks the archive for a newer qemu-i386: each uses the cache's.
set(keep_qemu ${GLSHARECHECK_QEMU_KEPT_SETTING}=1)

# Where the test copy of the program that records its calls goes (below).
set(recorded_dir ${CMAKE_CURRENT_BINARY_DIR}/recorded)

# Starts the program with a show state of the test's choosing, as the shell does.
add_executable(launch windows/launch.cpp)
target_link_libraries(launch PRIVATE glsharecheck_warnings)
target_link_options(launch PRIVATE -static)

# Tries to reach, from inside a run, what the run's sandbox keeps out.
add_executable(tries_to_get_out windows/tries_to_get_out.cpp)
target_link_libraries(tries_to_get_out PRIVATE glsharecheck_warnings ws2_32)
target_link_options(tries_to_get_out PRIVATE -static)

set(build_environment GLSHARECHECK_EXE=$<TARGET_FILE:glsharecheck>
  GLSHARECHECK_BINARY_DIR=${PROJECT_BINARY_DIR} GLSHARECHECK_PACKAGE=${GLSHARECHECK_PACKAGE_NAME})
add_python_cases(executable ${e2e_dir} executable_test.ExecutableTest
  CASES pe_header imports size icons version no_build_stamps reproducible archive
    archive_takes_the_time_of_the_commit_packed
  ENVIRONMENT ${build_environment} GLSHARECHECK_MACHINE=${machine}
    GLSHARECHECK_PRESET=${GLSHARECHECK_PRESET} GLSHARECHECK_VERSION=${PROJECT_VERSION})
# The steps of the workflow's Windows job, under Wine, in what the release job
# gathers for them from the shipped build, with its tests.
if(GLSHARECHECK_PRESET STREQUAL win32)
  add_python_cases(workflow ${e2e_dir} workflow_test.WorkflowTest
    CASES the_windows_jobs_steps_pass_here_under_wine
    ENVIRONMENT ${keep_qemu} ${build_environment}
    PROPERTIES TIMEOUT ${GLSHARECHECK_WINDOWS_JOB_TEST_LIMIT} LABELS wine)
endif()
# Stands in for the program in a release that the release's check must fail.
add_executable(prints_another_line windows/prints_another_line.cpp)
target_link_libraries(prints_another_line PRIVATE glsharecheck_warnings)
target_link_options(prints_another_line PRIVATE -static)
# The checks' helpers, on Windows as here: one names each opengl32.dll that
# the program loads; the witness (gl_strings, built with every Windows build)
# prints which OpenGL serves a program.
add_executable(served_by windows/served_by.cpp)
target_link_libraries(served_by PRIVATE glsharecheck_warnings)
target_link_options(served_by PRIVATE -static)

# The release as the person on Windows meets it: the texts, and the forms of
# the guide run by Wine's cmd.exe under the build's own Wine.
add_python_cases(release ${e2e_dir} release_test.ReleaseTest
  CASES texts_are_for_windows guide_quotes_only_what_the_program_prints
    forms_for_cmd_show_the_result
  ENVIRONMENT ${build_environment} PROPERTIES TIMEOUT ${GLSHARECHECK_WINE_TEST_LIMIT})

# The commands in a user's environment, with Wine: run once, by the shipped
# build's preset, since scripts/run builds the shipped program itself. Their
# runs go on side by side, each in a layer of its own over the one prefix that
# a user's runs share, as a user's may; each takes a slot of the tests'
# resources (tests/resources.json, which the preset names). The one that
# watches the build's copy folders for its own run's takes every slot: no other
# run may make a copy meanwhile.
if(GLSHARECHECK_PRESET STREQUAL win32)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/resources.json resources)
  string(JSON run_slots GET "${resources}" local 0 scripts_run 0 slots)
  add_python_cases(commands ${e2e_dir} commands_test.CommandsTest
    CASES a_users_wineprefix_is_left_as_it_is run_takes_a_relative_dll_folder_from_the_callers_folder
      wine_run_takes_a_program_named_from_the_callers_folder
      the_callers_mesa_variables_reach_the_program tmpdir_outside_tmp three_runs_at_once a_program_that_never_ends
      what_a_dll_writes_stays_out_of_later_runs
      each_kind_of_outcome_of_run a_signal_ends_everything_a_command_started
      a_killed_wine_run_leaves_nothing_of_its_run a_copy_that_a_killed_run_left_is_removed_by_the_next
      wines_server_leaves_no_folder_without_a_sandbox a_run_without_a_sandbox_leaves_nothing_in_home
      run_reports_every_end_of_the_program sent_code_runs_without_a_sandbox_only_when_asked
      a_dll_that_misbehaves_is_held_within_its_run a_killed_run_leaves_nothing_that_outlives_the_next
      a_wine_that_the_user_brings_runs_the_program every_binding_at_once
      the_witness_names_the_renderer_that_served a_desktop_run_reaches_that_display_and_nothing_else
      every_binding_on_each_kind_of_kernel_and_with_a_users_wine
    ENVIRONMENT ${keep_qemu} GLSHARECHECK_EXE=$<TARGET_FILE:glsharecheck>
      GLSHARECHECK_ENDINGS=${CMAKE_CURRENT_BINARY_DIR}/endings
      GLSHARECHECK_TRIES=$<TARGET_FILE:tries_to_get_out>
    PROPERTIES TIMEOUT ${GLSHARECHECK_LONG_WINE_TEST_LIMIT} RESOURCE_GROUPS scripts_run:1)
  set_property(TEST commands.a_killed_run_leaves_nothing_that_outlives_the_next
    PROPERTY RESOURCE_GROUPS scripts_run:${run_slots})
  # Their runs without a sandbox put their display's sockets among the
  # machine's own, where a row's the_program_cannot_get_out (below) looks for
  # a run's: they take turns.
  set_property(TEST commands.sent_code_runs_without_a_sandbox_only_when_asked
    commands.a_copy_that_a_killed_run_left_is_removed_by_the_next
    commands.wines_server_leaves_no_folder_without_a_sandbox
    commands.a_run_without_a_sandbox_leaves_nothing_in_home
    PROPERTY RESOURCE_LOCK hosts_display_sockets)
  # They share the moved copies of this machine's Wine, which each makes anew.
  set_property(TEST commands.a_wine_that_the_user_brings_runs_the_program
    commands.every_binding_on_each_kind_of_kernel_and_with_a_users_wine
    PROPERTY RESOURCE_LOCK commands_moved_wines)
endif()

# Stand-ins for opengl32.dll that end the program that loads them, for the
# commands' tests: each in a folder of its own, named for how it ends it (an
# exit code, a DLL that it needs and that is nowhere, or a crash); and one
# whose wglShareLists refuses, so that the program returns without a line.
if(GLSHARECHECK_PRESET STREQUAL win32)
  set(endings_dir ${CMAKE_CURRENT_BINARY_DIR}/endings)
  add_library(nowhere SHARED windows/nowhere.cpp)
  set_target_properties(nowhere PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/nowhere
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/nowhere)
  foreach(ending 0 1 77 124 125 needs-nowhere crashes refuses-to-share)
    set(target ends_the_program_${ending})
    if(ending STREQUAL crashes OR ending STREQUAL refuses-to-share)
      # Its exports are named as opengl32's, without stdcall's decoration.
      string(REPLACE "-" "_" source ${ending})
      if(ending STREQUAL crashes)
        set(source crashes_the_program)
      endif()
      add_library(${target} SHARED windows/${source}.cpp)
      target_link_options(${target} PRIVATE -Wl,--kill-at)
    else()
      add_library(${target} SHARED windows/ends_the_program.cpp)
    endif()
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME opengl32
      RUNTIME_OUTPUT_DIRECTORY ${endings_dir}/${ending}
      ARCHIVE_OUTPUT_DIRECTORY ${endings_dir}/${ending})
    target_link_libraries(${target} PRIVATE glsharecheck_warnings)
    target_link_options(${target} PRIVATE -static)
    if(ending STREQUAL needs-nowhere)
      target_compile_definitions(${target} PRIVATE NEEDS_NOWHERE)
      target_link_libraries(${target} PRIVATE nowhere)
    elseif(NOT ending STREQUAL crashes AND NOT ending STREQUAL refuses-to-share)
      target_compile_definitions(${target} PRIVATE ENDS_WITH=${ending})
    endif()
  endforeach()
endif()

# These build the program again elsewhere: they take their own time.
set_tests_properties(executable.reproducible executable.archive_takes_the_time_of_the_commit_packed
  PROPERTIES TIMEOUT 300)

set(wine_environment ${keep_qemu} ${build_environment}
  GLSHARECHECK_LAUNCH=$<TARGET_FILE:launch> GLSHARECHECK_TRIES=$<TARGET_FILE:tries_to_get_out>
  GLSHARECHECK_RECORDED=${recorded_dir}/glsharecheck.exe
  GLSHARECHECK_SCENARIO_RUNNER=$<TARGET_FILE:scenario_runner>
  GLSHARECHECK_ANOTHER_LINE=$<TARGET_FILE:prints_another_line>
  GLSHARECHECK_SERVED_BY=$<TARGET_FILE:served_by> GLSHARECHECK_GL_STRINGS=$<TARGET_FILE:gl_strings>)
# The cases of a row that are the checks that the workflow runs on Windows
# (tests/e2e/checks_test.py), run on the row's Wine as they run there.
set(check_cases the_check_of_a_release_passes_it_and_fails_another_line
  the_mesa_check_names_the_opengl32_that_served)

# The platforms and their cases, as tests/platforms.txt gives them.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/platforms.txt platform_rows REGEX "^[a-z]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platforms.txt)
foreach(row IN LISTS platform_rows)
  string(REPLACE "|" ";" fields "${row}")
  set(values)
  foreach(field IN LISTS fields)
    string(STRIP "${field}" field)
    list(APPEND values "${field}")
  endforeach()
  list(GET values 0 platform)
  list(GET values 1 builds)
  list(GET values 2 platform_wine)
  list(GET values 3 display)
  list(GET values 4 opengl32)
  list(GET values 5 cases)
  separate_arguments(builds)
  separate_arguments(cases)
  if(NOT GLSHARECHECK_PRESET IN_LIST builds)
    continue()
  endif()
  set(properties)
  if(platform_wine STREQUAL GLSHARECHECK_MOVED_WINE)
    # The moved copy of Debian 12's Wine, made once, in a folder whose name
    # holds a space and a quote, and named by a link to its loader.
    set(moved_link ${CMAKE_CURRENT_BINARY_DIR}/moved-wine)
    if(NOT TEST moved-wine.make)
      # One copy for every preset, in the tree's build/: its prefix, which the
      # cache names by the copy's path, serves them all.
      add_test(NAME moved-wine.make COMMAND ${GLSHARECHECK_PYTHON} ${e2e_dir}/moved_wine.py
        "${CMAKE_BINARY_DIR}/../moved wine 'q'" ${moved_link})
      # Both fixtures start first (ctest starts the costliest first; a COST
      # that is set stands above the seconds that ctest measured), so that
      # the prefix below is made while other tests run.
      set(fixture_properties COST 1000 LABELS wine)
      set_tests_properties(moved-wine.make PROPERTIES FIXTURES_SETUP moved_wine
        ${fixture_properties})
      # Then that prefix, up to some 100 s under emulation: made here, so
      # that the row's tests do not hold ctest's slots waiting while one of
      # them makes it. A kernel that cannot run this build skips it, as it
      # skips the row's tests.
      add_python_cases(moved-wine ${e2e_dir} prefix_fixture.PrefixFixture CASES prefix
        ENVIRONMENT ${wine_environment} GLSHARECHECK_WINE=${moved_link}
        PROPERTIES FIXTURES_REQUIRED moved_wine FIXTURES_SETUP moved_wine_prefix
          ${fixture_properties} TIMEOUT ${GLSHARECHECK_PREFIX_TEST_LIMIT})
    endif()
    set(platform_wine ${moved_link})
    # The prefix's fixture requires the copy's in turn.
    set(properties FIXTURES_REQUIRED moved_wine_prefix)
  endif()
  set(environment GLSHARECHECK_WINE=${platform_wine} GLSHARECHECK_DISPLAY=${display})
  if(opengl32 STREQUAL mesa)
    # Mesa's own WGL, built once per user, comes first.
    if(NOT TEST mesa.build)
      add_test(NAME mesa.build COMMAND ${PROJECT_SOURCE_DIR}/scripts/mesa-wgl ${mesa_arch})
      set_tests_properties(mesa.build PROPERTIES FIXTURES_SETUP mesa
        TIMEOUT ${GLSHARECHECK_MESA_TEST_LIMIT} LABELS wine)
    endif()
    list(APPEND environment GLSHARECHECK_OPENGL32=${mesa_arch})
    list(APPEND properties FIXTURES_REQUIRED mesa)
  endif()
  list(APPEND environment ${wine_environment})
  # Each run sees the prefix through a layer of its own, so that the tests go
  # on side by side.
  list(APPEND properties LABELS wine)
  # Each test's limit, from the runs it makes (scripts/facts.py).
  if(recorded_scenarios IN_LIST cases)
    # The table of scenarios, through the recorder (below).
    list(REMOVE_ITEM cases recorded_scenarios)
    add_python_cases(${platform} ${e2e_dir} recorded.RecordedTest CASES recorded_scenarios
      ENVIRONMENT ${environment}
      PROPERTIES ${properties} TIMEOUT ${GLSHARECHECK_SCENARIO_TEST_LIMIT})
  endif()
  if(twenty_runs_print_the_same_line IN_LIST cases)
    list(REMOVE_ITEM cases twenty_runs_print_the_same_line)
    add_python_cases(${platform} ${e2e_dir} wine_test.WineRunTest
      CASES twenty_runs_print_the_same_line ENVIRONMENT ${environment}
      PROPERTIES ${properties} TIMEOUT ${GLSHARECHECK_LONG_WINE_TEST_LIMIT})
  endif()
  set(checks)
  foreach(case IN LISTS check_cases)
    if(case IN_LIST cases)
      list(APPEND checks ${case})
      list(REMOVE_ITEM cases ${case})
    endif()
  endforeach()
  add_python_cases(${platform} ${e2e_dir} checks_test.ChecksTest CASES ${checks}
    ENVIRONMENT ${environment}
    PROPERTIES ${properties} TIMEOUT ${GLSHARECHECK_WINE_TEST_LIMIT})
  add_python_cases(${platform} ${e2e_dir} wine_test.WineRunTest CASES ${cases}
    ENVIRONMENT ${environment}
    PROPERTIES ${properties} TIMEOUT ${GLSHARECHECK_WINE_TEST_LIMIT})
  # It watches the machine's display sockets while its run lasts: no run
  # without a sandbox may add one meanwhile (above).
  if(the_program_cannot_get_out IN_LIST cases)
    set_property(TEST ${platform}.the_program_cannot_get_out APPEND
      PROPERTY RESOURCE_LOCK hosts_display_sockets)
  endif()
endforeach()

# The table of scenarios on the real platform: a test copy of the program
# whose platform calls go through the recorder glrec.dll, run once
# for each scenario by scenario_runner.
# Each call that the recorder records, with the bytes of its arguments, which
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
  COMMENT "Writing the test copy of the program that records its calls" VERBATIM)
add_custom_target(recorded_program ALL DEPENDS ${recorded_dir}/glsharecheck.exe glrec)

add_executable(scenario_runner windows/scenario_runner.cpp)
target_include_directories(scenario_runner PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(scenario_runner PRIVATE glsharecheck_warnings)
target_link_options(scenario_runner PRIVATE -static)
