# quorval_test_code(TARGET): compile options for code that only the suites run. It is never shipped:
# line tables are enough for a failure's backtrace, and without the variables' debug information a
# test file compiles about a fifth faster (measured: -O2 and -O0+ASan). With the lean build it is
# also optimised less in an optimised build (-O1: a fifth less CPU for an Asio-heavy test file than
# -O2); the program's own code under test keeps the build's level.
function(quorval_test_code target)
  target_compile_options(${target} PRIVATE -g1)
  if(QUORVAL_LEAN_BUILD)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  endif()
endfunction()

# quorval_test_suite(NAME LABEL SOURCES... [LIBS ...]): one GoogleTest executable whose tests carry
# the ctest label of their area.
function(quorval_test_suite name label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quorval_warnings(${name})
  quorval_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60
                       DISCOVERY_MODE PRE_TEST)
endfunction()
