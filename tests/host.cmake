# Tests of the program's own code, built natively against the scripted platform.
find_package(GTest REQUIRED)
include(GoogleTest)

add_library(fakeplatform STATIC fake/fakeplatform.cpp)
target_include_directories(fakeplatform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(fakeplatform PRIVATE glsharecheck_warnings PUBLIC glsharecheck_sanitize)

# The program on the scripted platform, with a start-up of its own.
add_executable(glsharecheck-host host/startup.cpp)
target_link_libraries(glsharecheck-host PRIVATE glsharecheck_app glsharecheck_glcontext
  fakeplatform glsharecheck_warnings)

add_executable(glsharecheck_tests host/scenarios_test.cpp host/glcontext_test.cpp)
target_link_libraries(glsharecheck_tests PRIVATE glsharecheck_glcontext fakeplatform
  GTest::gtest_main)
target_compile_definitions(glsharecheck_tests PRIVATE
  GLSHARECHECK_HOST="$<TARGET_FILE:glsharecheck-host>")
add_dependencies(glsharecheck_tests glsharecheck-host)
gtest_discover_tests(glsharecheck_tests)

if(NOT GLSHARECHECK_SANITIZE)
  include(analysis.cmake)
endif()
