# The Windows build (the windows preset, cmake/mingw-w64.cmake): the parts that have a Windows
# backend beside their Linux one, with their suites, run under Wine.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
find_package(Threads REQUIRED)
# The JSON check takes ICU's UTF-8 macros, which are header only; the rest of ICU is not used here, so
# Debian's ICU headers serve without a Windows build of the library.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/icu-headers)
file(CREATE_LINK /usr/include/unicode ${CMAKE_BINARY_DIR}/icu-headers/unicode SYMBOLIC)
include_directories(SYSTEM ${CMAKE_BINARY_DIR}/icu-headers)

if(QUORVAL_BUILD_TESTS)
  enable_testing()
  # Debian's googletest package ships the source; it is built here with the cross compiler.
  set(QUORVAL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "googletest's source")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QUORVAL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # It names its targets GTest::gtest, GTest::gtest_main and GTest::gmock, as find_package does.
  include(GoogleTest)
endif()

add_subdirectory(quorval-protocol)
add_subdirectory(quorval-chrome-host)
add_subdirectory(tools/fake-extension)
# The desktop program's platform adapters with a Windows backend, and their suites.
include(quorval-desktop/windows.cmake)
