# Registers one CTest test per GoogleTest suite of TEST_EXECUTABLE, written to CTEST_FILE.
# A suite runs in one process: a sanitized test process costs most of a second to start and
# end (instrumented globals, the leak check), which per test dominated the suite's run.
# Run after each link of the test binary (see tests/CMakeLists.txt).
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status
  TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${status}):\n${listing}")
endif()

# Each suite's cost is its number of tests: without the timings of an earlier run, CTest starts
# the costliest first, so the long suites do not all come at the end of a parallel run.
set(script "")
set(suite "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column: "Suite." or "Prefix/Suite.  # TypeParam = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.")
    if(suite)
      string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES COST ${tests})\n")
    endif()
    set(suite "${CMAKE_MATCH_1}")
    set(tests 0)
    string(APPEND script
      "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${SUITE_TIMEOUT})\n")
  elseif(line MATCHES "^  [^ ]")
    math(EXPR tests "${tests} + 1")
  endif()
endforeach()
if(suite)
  string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES COST ${tests})\n")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
