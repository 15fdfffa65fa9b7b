# The Windows build of the desktop program's platform adapters (cmake/windows.cmake): each port's
# Windows backend with the shared code it needs, and their suites, run under Wine. Only sources that
# build with mingw-w64 alone are listed; the rest of the program comes with the core's Windows build.
set(QUORVAL_DESKTOP_SRC ${CMAKE_CURRENT_LIST_DIR}/src)
set(QUORVAL_DESKTOP_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests)

add_library(quorval_desktop_windows STATIC
  ${QUORVAL_DESKTOP_SRC}/core/windows_text_windows.cpp
  ${QUORVAL_DESKTOP_SRC}/core/credential_store_wincred.cpp)
quorval_warnings(quorval_desktop_windows)
target_include_directories(quorval_desktop_windows PUBLIC ${QUORVAL_DESKTOP_SRC})
target_link_libraries(quorval_desktop_windows PUBLIC Threads::Threads advapi32)

if(QUORVAL_BUILD_TESTS)
  quorval_test_suite(test_core_windows core
    SOURCES ${QUORVAL_DESKTOP_TESTS}/core/credential_store_windows_test.cpp
    LIBS quorval_desktop_windows)
endif()
