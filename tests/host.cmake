# Tests of the program's own code, built natively against the scripted platform.
find_package(GTest REQUIRED)
include(GoogleTest)

add_library(scripted_platform STATIC scripted/platform.cpp)
target_include_directories(scripted_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(scripted_platform PRIVATE glsharecheck_warnings PUBLIC glsharecheck_sanitize)

# The program on the scripted platform, with a start-up of its own, and the
# tests that run it, from the given objects of the program's code.
function(add_host_tests suffix app glcontext)
  add_executable(glsharecheck-host${suffix} host/startup.cpp)
  target_link_libraries(glsharecheck-host${suffix} PRIVATE ${app} ${glcontext}
    scripted_platform glsharecheck_warnings)

  add_executable(glsharecheck_tests${suffix} host/scenarios_test.cpp host/glcontext_test.cpp)
  target_link_libraries(glsharecheck_tests${suffix} PRIVATE ${glcontext} scripted_platform
    GTest::gtest_main)
  target_compile_definitions(glsharecheck_tests${suffix} PRIVATE
    GLSHARECHECK_HOST="$<TARGET_FILE:glsharecheck-host${suffix}>")
  add_dependencies(glsharecheck_tests${suffix} glsharecheck-host${suffix})
endfunction()

add_host_tests("" glsharecheck_app glsharecheck_glcontext)
gtest_discover_tests(glsharecheck_tests)
if(GLSHARECHECK_COVERAGE)
  # Run by analysis.branch-coverage only.
  add_host_tests(_counted glsharecheck_app_counted glsharecheck_glcontext_counted)
endif()

if(NOT GLSHARECHECK_SANITIZE)
  include(analysis.cmake)
endif()

# The tests of the harness's Python, which read the scripts and the tree
# alone, never a build of this preset: the sanitizers, which reach only the
# program's code built here, would run them on the same inputs again, so the
# plain host preset alone runs them.
if(GLSHARECHECK_SANITIZE)
  return()
endif()

# The project's commands: help, wrong arguments, a DLL folder of the other
# machine, setup for a user who is not root, the relay log's setting that a
# run is given, and when a made prefix is used.
add_python_cases(scripts ${CMAKE_CURRENT_SOURCE_DIR}/scripts scripts_test.ScriptsTest
  CASES every_command_answers_help_at_once commands_refuse_wrong_arguments
    kernel_can_answers_as_set kernel_probe_tells_a_refusal_from_a_failure run_takes_a_dll_folder_from_the_callers_folder_and_checks_its_machine
    run_takes_only_the_regular_files_of_a_sent_folder a_sent_folder_is_copied_as_it_was_checked
    emulation_starts_32bit_programs_through_qemu setup_names_the_command_to_a_user_who_is_not_root
    the_commands_start_on_a_machine_without_python
    setup_stops_when_the_kernel_cannot_be_asked kernel_can_answers_alike_with_a_noexec_tmpdir
    the_decision_of_what_runs_where the_relay_logs_modules_are_set_for_the_run_alone
    a_prefix_is_used_only_whole_and_as_recorded in_display_tells_each_end_of_a_run_apart
    a_signal_during_setup_ends_the_test_command the_commands_refuse_a_path_that_cmake_or_windows_cannot_hold)
# The GitHub workflows, linted, and faults planted in a copy found; the
# linter as set-up puts it into the cache.
add_python_cases(lint ${CMAKE_CURRENT_SOURCE_DIR}/scripts lint_test.LintTest
  CASES the_workflows_pass_and_planted_faults_are_found
    setup_puts_the_pinned_linter_into_the_cache a_signal_ends_the_fetch_of_the_linter)
# The sandbox of a run, tried without Wine: what a program in it reaches,
# and the layer through which it sees its prefix.
add_python_cases(sandbox ${CMAKE_CURRENT_SOURCE_DIR}/scripts sandbox_test.SandboxTest
  CASES a_run_reaches_only_what_it_was_given a_run_that_stops_its_display_script_is_ended_from_outside
    readme_gives_the_bounds_and_the_variables_of_a_run a_run_sees_the_files_it_is_named_never_their_folders
    a_runs_folder_is_read_only_unless_it_writes_there what_a_run_writes_in_its_prefix_is_its_own
    a_folder_that_would_hide_its_own_tmp_is_shown_by_its_files)
# A Wine that the user brings: told by its files, what runs where under each
# kind, what a user gets wrong, and which of their prefixes the cache keeps.
add_python_cases(userwine ${CMAKE_CURRENT_SOURCE_DIR}/scripts userwine_test.UserWineTest
  CASES a_wine_is_told_by_its_files what_runs_where_under_a_wine_of_each_kind
    what_a_user_gets_wrong_is_answered_in_one_line the_cache_keeps_the_prefixes_of_the_wines_used_last)
# What a Wine hands back, tried as an attacker would without Wine: the
# reader's own guards, a first start that leaves traps in the prefix, a made
# prefix whose files were swapped, a Wine's tree whose links lead out of it, a
# loud --version, lines that would break a form or a terminal, and a caller's
# output that fails.
add_python_cases(hostile ${CMAKE_CURRENT_SOURCE_DIR}/scripts hostile_test.HostileTest
  CASES the_reader_follows_no_link_and_takes_regular_files_alone
    a_first_start_that_leaves_a_trap_is_refused_and_writes_nothing_outside
    a_made_prefix_is_read_without_a_link_or_a_wait the_stamp_names_a_wine_by_its_identity_escaped
    a_wines_tree_gives_only_its_own_files a_brought_wine_needs_a_sandbox_unless_told
    a_version_probe_is_read_up_to_its_bound_and_escaped forms_and_terminal_take_any_line
    a_run_is_drained_when_the_callers_output_fails
    a_process_that_outlives_its_run_is_not_waited_for)
# The same as a Wine that the user brings, whose loader and server are one
# stand-in program built here: each run through scripts/run.
add_python_cases(hostile ${CMAKE_CURRENT_SOURCE_DIR}/scripts hostile_test.HostileTest
  CASES a_stand_in_wine_is_held_within_its_run PROPERTIES COST 20)
add_python_cases(hostile ${CMAKE_CURRENT_SOURCE_DIR}/scripts hostile_test.HostileTest
  CASES a_stand_in_wine_never_holds_the_callers_output_file
    a_stand_in_wine_runs_on_each_kind_of_kernel_as_readme_says)
# Mesa's WGL, once compiled (by a stand-in here): stripped, checked, recorded
# and put in place, where mesa-wgl finds it.
add_python_cases(mesa ${CMAKE_CURRENT_SOURCE_DIR}/scripts mesa_test.MesaTest
  CASES a_compiled_build_is_kept_whole_and_found_by_the_next
    a_build_without_the_tested_call_is_not_kept)
# Faults planted in a scratch cache: refused, or made whole again, and never
# run.
add_python_cases(cache ${CMAKE_CURRENT_SOURCE_DIR}/scripts cache_test.CacheTest
  CASES faults_in_a_qemu_entry_are_refused_and_never_run a_mesa_dll_changed_by_one_byte_is_refused
    a_cache_that_is_not_the_users_alone_is_refused
    the_root_holds_no_setuid_file_and_apt_trusts_debian_alone
    the_roots_apt_checks_valid_until_as_the_hosts_does a_prefix_that_cannot_be_made_says_why
    the_audit_takes_every_entry_that_its_record_does_not_hold_out_of_use
    a_root_that_lacks_packages_has_them_added_and_is_recorded_whole
    a_leftover_beside_the_root_that_cannot_go_is_named_with_its_command
    a_new_entry_replaces_the_one_before_only_where_no_run_holds_it)
# The host tests in a copy of the tree in an oddly named folder.
add_python_cases(scripts ${CMAKE_CURRENT_SOURCE_DIR}/scripts scripts_test.ScriptsTest
  CASES host_tests_pass_in_a_folder_named_oddly PROPERTIES TIMEOUT ${GLSHARECHECK_ODD_FOLDER_TEST_LIMIT} COST 20)

# scripts/run --all without Wine: its rows on each kind of kernel, the result
# that each end of a run comes to, and its forms.
add_python_cases(all ${CMAKE_CURRENT_SOURCE_DIR}/scripts all_test.AllTest
  CASES the_rows_on_every_kind_of_kernel a_users_wine_is_rows_of_its_own
    each_end_of_a_run_comes_to_its_result the_loader_names_the_opengl32_of_the_programs_process
    the_table_on_a_terminal_and_elsewhere readme_quotes_the_times_of_making_what_the_rows_need
    the_forms_of_the_rows a_form_interrupted_leaves_no_part_of_itself
    the_witness_is_read_by_its_labels_alone)
# The caller's own desktop without Wine: its cookie, the displays that are
# refused (a stand-in X server answers), what its sandbox holds of the
# machine (stand-in /dev and /sys), and what runs there on each kernel.
add_python_cases(desktop ${CMAKE_CURRENT_SOURCE_DIR}/scripts desktop_test.DesktopTest
  CASES the_cookie_is_the_displays_alone a_desktop_that_cannot_serve_is_refused_in_one_line
    the_sandbox_of_a_desktop_run_holds_the_display_and_the_gpu_alone
    the_desktop_runs_this_machines_wine_and_the_projects_code_alone)

# What ctest and scripts/test's closing line report for tests that pass, fail
# and skip, Wine cases on kernels of each kind among them.
add_python_cases(outcome ${CMAKE_CURRENT_SOURCE_DIR}/scripts outcome_test.OutcomeTest
  CASES ctest_and_the_closing_line_tell_skips_from_passes
    a_failed_preset_counts_as_one_failure_when_no_test_failed)
