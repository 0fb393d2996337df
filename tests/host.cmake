# Tests of the program's own code, built natively against the scripted platform.
find_package(GTest REQUIRED)
include(GoogleTest)

add_library(fakeplatform STATIC fake/fakeplatform.cpp)
target_include_directories(fakeplatform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(fakeplatform PRIVATE glsharecheck_warnings PUBLIC glsharecheck_sanitize)

# The program on the scripted platform, with a start-up of its own, and the
# tests that run it, from the given objects of the program's code.
function(add_host_tests suffix app glcontext)
  add_executable(glsharecheck-host${suffix} host/startup.cpp)
  target_link_libraries(glsharecheck-host${suffix} PRIVATE ${app} ${glcontext}
    fakeplatform glsharecheck_warnings)

  add_executable(glsharecheck_tests${suffix} host/scenarios_test.cpp host/glcontext_test.cpp)
  target_link_libraries(glsharecheck_tests${suffix} PRIVATE ${glcontext} fakeplatform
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
