# The Windows build of the desktop program's platform adapters (cmake/windows.cmake): each port's
# Windows backend (the *_win32.cpp and *_wincred.cpp files, which the Linux build leaves out) with the
# shared code it needs, and their suites, run under Wine. Only sources that build with mingw-w64 alone
# are listed; the rest of the program comes with the core's Windows build.
set(QUORVAL_DESKTOP_SRC ${CMAKE_CURRENT_LIST_DIR}/src)
set(QUORVAL_DESKTOP_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests)

add_library(quorval_desktop_windows STATIC)
quorval_warnings(quorval_desktop_windows)
target_include_directories(quorval_desktop_windows PUBLIC ${QUORVAL_DESKTOP_SRC})
target_link_libraries(quorval_desktop_windows PUBLIC quorval_protocol Threads::Threads advapi32)
# Each suite is a program of its own per area label; tests/support/windows holds their helpers.
function(quorval_windows_suite name label)
  if(QUORVAL_BUILD_TESTS)
    quorval_test_suite(${name} ${label} SOURCES ${ARGN} LIBS quorval_desktop_windows)
    target_include_directories(${name} PRIVATE ${QUORVAL_DESKTOP_TESTS})
  endif()
endfunction()

# The credential store: Credential Manager.
target_sources(quorval_desktop_windows PRIVATE ${QUORVAL_DESKTOP_SRC}/core/windows_text_win32.cpp
                                               ${QUORVAL_DESKTOP_SRC}/core/credential_store_wincred.cpp)
quorval_windows_suite(test_core_windows core ${QUORVAL_DESKTOP_TESTS}/core/credential_store_win32_test.cpp)
