# Python test cases for ctest, each run by tests/outcome.py, which tells ctest
# by its exit code alone whether the case passed, failed or was skipped.

# The tests written in Python run on Debian's own Python, which has Debian's
# pefile.
find_program(GLSHARECHECK_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(GLSHARECHECK_OUTCOME ${CMAKE_CURRENT_LIST_DIR}/../tests/outcome.py)
# The harness's facts (the skip code among them) as GLSHARECHECK_NAME.
set(facts ${CMAKE_CURRENT_LIST_DIR}/../scripts/facts.py)
execute_process(COMMAND ${GLSHARECHECK_PYTHON} ${facts} cmake
  OUTPUT_VARIABLE facts_code COMMAND_ERROR_IS_FATAL ANY)
cmake_language(EVAL CODE "${facts_code}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${facts})

# Adds GROUP.CASE for each of CASES: test_CASE of TEST_CLASS (module.Class) in
# DIRECTORY, with the given ENVIRONMENT and further test PROPERTIES. A case
# that does not apply here is counted as skipped, never as passed.
function(add_python_cases group directory test_class)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "CASES;ENVIRONMENT;PROPERTIES")
  foreach(case IN LISTS arg_CASES)
    add_test(NAME ${group}.${case}
      COMMAND ${GLSHARECHECK_PYTHON} ${GLSHARECHECK_OUTCOME} run ${test_class}.test_${case}
      WORKING_DIRECTORY ${directory})
    set_tests_properties(${group}.${case} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}"
      SKIP_RETURN_CODE ${GLSHARECHECK_SKIPPED} ${arg_PROPERTIES})
  endforeach()
endfunction()
