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
  # A suite's files share most of their headers and Asio's coroutine machinery: compiled a few at a
  # time as one source, those are parsed and instantiated once per batch instead of once per file.
  get_target_property(type ${target} TYPE)
  if(QUORVAL_LEAN_BUILD AND QUORVAL_TEST_UNITY_BATCH GREATER 1 AND type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVAL_TEST_UNITY_BATCH})
    # g++ takes a test file included into a batch for a header, and then warns of every coroutine
    # frame that holds one of the file's own lambdas, which is what a test file is meant to do.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# quorval_test_suite(NAME LABEL SOURCES... [LIBS ...]): one GoogleTest executable whose tests carry
# the ctest label of their area. Each test is a process of its own, or with
# QUORVAL_TEST_PROCESS_PER_SUITE each suite is: a sanitizer program's start and exit (registering
# its instrumented globals, then the leak check scanning them) cost about half a CPU-second, which
# a process per test paid some 1,500 times a run.
function(quorval_test_suite name label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  # The sanitizer runs leave out the soaks (a clock at 600 times real time) and the desktop shell's
  # suite (WebKit under a sanitizer), so a sanitizer build does not compile them either.
  if(QUORVAL_SANITIZE AND label MATCHES "^(soak|gtk)$")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quorval_warnings(${name})
  quorval_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # No suite reaches the session's bus, and so the user's own keyring: one run from a desktop's
  # terminal (or with a display, where the bus would be started for it) wrote to it, and waited on
  # its first-use prompt until the store's deadline. A suite that needs a bus starts its own and
  # names it; the desktop shell's suite runs on its virtual display's.
  set(env "")
  set(props LABELS ${label})
  if(NOT label STREQUAL "gtk")
    set(env "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quorval-test-bus")
    list(APPEND props ENVIRONMENT "${env}")
  endif()
  if(QUORVAL_TEST_PROCESS_PER_SUITE)
    # ctest lists the program's suites when it runs (the program may be rebuilt after configuring).
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(QUORVAL_SUITE_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(QUORVAL_SUITE_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(QUORVAL_SUITE_LABEL [==[${label}]==])
set(QUORVAL_SUITE_ENVIRONMENT [==[${env}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  else()
    gtest_discover_tests(${name} PROPERTIES ${props} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
