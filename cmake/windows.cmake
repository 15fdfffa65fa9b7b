# The Windows build (the windows preset, cmake/mingw-w64.cmake): the parts that have a Windows
# backend beside their Linux one, with their suites, run under Wine.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
find_package(Threads REQUIRED)

if(QUORVAL_BUILD_TESTS)
  enable_testing()
  # Debian's googletest package ships the source; it is built here with the cross compiler.
  set(QUORVAL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "googletest's source")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QUORVAL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
  add_library(GTest::gmock ALIAS gmock)
  include(GoogleTest)
endif()

add_subdirectory(quorval-protocol)
add_subdirectory(quorval-chrome-host)
add_subdirectory(tools/fake-extension)
