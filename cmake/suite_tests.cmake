# Read by ctest (a directory's test include file): adds one test per GoogleTest suite of
# QUORVAL_SUITE_PROGRAM, run as `--gtest_filter=<suite>.*` in QUORVAL_SUITE_DIR with the label
# QUORVAL_SUITE_LABEL. Disabled tests stay out, as they do when every test is a process of its own.
if(NOT EXISTS "${QUORVAL_SUITE_PROGRAM}")
  get_filename_component(missing "${QUORVAL_SUITE_PROGRAM}" NAME)
  add_test("${missing}_NOT_BUILT" "${missing}_NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${QUORVAL_SUITE_PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${QUORVAL_SUITE_DIR}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${QUORVAL_SUITE_PROGRAM} failed (${rc}):\n${listing}${errors}")
endif()
# A parameter's printed value may hold a list separator; only names matter here.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(suite AND line MATCHES "^  ([^ ]+)" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
    list(APPEND suites "${suite}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
foreach(suite IN LISTS suites)
  add_test("${suite}" "${QUORVAL_SUITE_PROGRAM}" "--gtest_filter=${suite}.*")
  set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${QUORVAL_SUITE_DIR}" LABELS "${QUORVAL_SUITE_LABEL}")
  if(QUORVAL_SUITE_ENVIRONMENT)
    set_tests_properties("${suite}" PROPERTIES ENVIRONMENT "${QUORVAL_SUITE_ENVIRONMENT}")
  endif()
endforeach()
