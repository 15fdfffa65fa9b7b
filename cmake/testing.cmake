# quorval_test_suite(NAME LABEL SOURCES... [LIBS ...]): one GoogleTest executable whose tests carry
# the ctest label of their area.
function(quorval_test_suite name label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quorval_warnings(${name})
  # The suites are never shipped: line tables are enough for a failure's backtrace, and without the
  # variables' debug information a test file compiles about a fifth faster (measured: -O2 and -O0+ASan).
  target_compile_options(${name} PRIVATE -g1)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60
                       DISCOVERY_MODE PRE_TEST)
endfunction()
