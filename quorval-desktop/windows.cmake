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

# The native-messaging host's registration through reg.exe, and where Chrome is found.
target_sources(quorval_desktop_windows PRIVATE ${QUORVAL_DESKTOP_SRC}/core/program_name_win32.cpp
                                               ${QUORVAL_DESKTOP_SRC}/core/windows_process_win32.cpp
                                               ${QUORVAL_DESKTOP_SRC}/chrome_extension/environment_win32.cpp
                                               ${QUORVAL_DESKTOP_SRC}/chrome_extension/chrome_paths_win32.cpp
                                               ${QUORVAL_DESKTOP_SRC}/chrome_extension/native_host_win32.cpp)
if(QUORVAL_BUILD_TESTS)
  target_sources(test_core_windows PRIVATE ${QUORVAL_DESKTOP_TESTS}/core/windows_process_win32_test.cpp)
  # The registration's suite starts the real reg.exe, and a stand-in for it that records its arguments.
  add_executable(registrar-stub ${QUORVAL_DESKTOP_TESTS}/support/windows/registrar_stub.cpp)
  quorval_warnings(registrar-stub)
  set_target_properties(registrar-stub PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  quorval_windows_suite(test_bridge_windows bridge ${QUORVAL_DESKTOP_TESTS}/bridge/native_host_win32_test.cpp)
  target_compile_definitions(test_bridge_windows PRIVATE QUORVAL_REGISTRAR_STUB="$<TARGET_FILE_NAME:registrar-stub>")
  add_dependencies(test_bridge_windows registrar-stub)
endif()

# Keep-awake, with the logging facility its failure is told through: spdlog with fmt, both header
# only here, from Debian's own headers, linked one library at a time into a folder of the build's so
# that no other Linux header is seen.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/header-only)
foreach(lib spdlog fmt)
  file(CREATE_LINK /usr/include/${lib} ${CMAKE_BINARY_DIR}/header-only/${lib} SYMBOLIC)
endforeach()
target_include_directories(quorval_desktop_windows SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/header-only)
target_compile_definitions(quorval_desktop_windows PUBLIC FMT_HEADER_ONLY)
target_sources(quorval_desktop_windows PRIVATE ${QUORVAL_DESKTOP_SRC}/core/logging.cpp
                                               ${QUORVAL_DESKTOP_SRC}/core/logging_capture.cpp
                                               ${QUORVAL_DESKTOP_SRC}/core/thread_name_win32.cpp
                                               ${QUORVAL_DESKTOP_SRC}/worker/keep_awake.cpp
                                               ${QUORVAL_DESKTOP_SRC}/worker/keep_awake_win32.cpp)
quorval_windows_suite(test_worker_windows worker ${QUORVAL_DESKTOP_TESTS}/worker/keep_awake_win32_test.cpp)

# Launch at login: the user's Run key.
target_sources(quorval_desktop_windows PRIVATE ${QUORVAL_DESKTOP_SRC}/shell/run_key_autostart_win32.cpp)
quorval_windows_suite(test_shell_windows shell ${QUORVAL_DESKTOP_TESTS}/shell/run_key_autostart_win32_test.cpp)

# Child processes (the native helper's transport): pipes and a job object per child.
target_sources(quorval_desktop_windows PRIVATE ${QUORVAL_DESKTOP_SRC}/core/process_win32.cpp)
if(QUORVAL_BUILD_TESTS)
  target_sources(test_core_windows PRIVATE ${QUORVAL_DESKTOP_TESTS}/core/process_win32_test.cpp)
  add_executable(process-child ${QUORVAL_DESKTOP_TESTS}/support/windows/process_child.cpp)
  quorval_warnings(process-child)
  target_link_options(process-child PRIVATE -municode)
  set_target_properties(process-child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(test_core_windows PRIVATE QUORVAL_PROCESS_CHILD="$<TARGET_FILE_NAME:process-child>")
  add_dependencies(test_core_windows process-child)
endif()

# Single instance: a named mutex and a named pipe per user and data folder.
target_sources(quorval_desktop_windows PRIVATE ${QUORVAL_DESKTOP_SRC}/shell/pipe_instance_win32.cpp)
if(QUORVAL_BUILD_TESTS)
  target_sources(test_shell_windows PRIVATE ${QUORVAL_DESKTOP_TESTS}/shell/pipe_instance_win32_test.cpp)
endif()

# The libraries Debian has no mingw package of, cross-built from its source packages of the Linux
# build's versions by scripts/windows-deps (setup and the windows phase run it), into folders keyed by
# those versions; the file it writes names them.
if(DEFINED ENV{QUORVAL_WINDOWS_DEPS})
  set(quorval_windows_deps_default $ENV{QUORVAL_WINDOWS_DEPS})
else()
  set(quorval_windows_deps_default $ENV{HOME}/.cache/quorval/windows-deps)
endif()
set(QUORVAL_WINDOWS_DEPS ${quorval_windows_deps_default} CACHE PATH "where scripts/windows-deps built the libraries")
if(NOT EXISTS ${QUORVAL_WINDOWS_DEPS}/windows-deps.cmake)
  message(FATAL_ERROR "The Windows builds of SQLite and libsodium are missing from ${QUORVAL_WINDOWS_DEPS}: run bash scripts/windows-deps.")
endif()
include(${QUORVAL_WINDOWS_DEPS}/windows-deps.cmake)
add_library(quorval_windows_sodium STATIC IMPORTED)
set_target_properties(quorval_windows_sodium PROPERTIES IMPORTED_LOCATION ${QUORVAL_WINDOWS_SODIUM_DIR}/lib/libsodium.a)
target_include_directories(quorval_windows_sodium SYSTEM INTERFACE ${QUORVAL_WINDOWS_SODIUM_DIR}/include)
# The static library's declarations, not a DLL's imports; its random source is advapi32's.
target_compile_definitions(quorval_windows_sodium INTERFACE SODIUM_STATIC)
target_link_libraries(quorval_windows_sodium INTERFACE advapi32)
add_library(quorval_windows_sqlite STATIC IMPORTED)
set_target_properties(quorval_windows_sqlite PROPERTIES IMPORTED_LOCATION ${QUORVAL_WINDOWS_SQLITE_DIR}/lib/libsqlite3.a)
target_include_directories(quorval_windows_sqlite SYSTEM INTERFACE ${QUORVAL_WINDOWS_SQLITE_DIR}/include)
target_link_libraries(quorval_windows_sqlite INTERFACE Threads::Threads)

# SHA-256, the random source and base64 on libsodium.
target_link_libraries(quorval_desktop_windows PUBLIC quorval_windows_sodium quorval_windows_sqlite)
target_sources(quorval_desktop_windows PRIVATE ${QUORVAL_DESKTOP_SRC}/core/crypto.cpp
                                               ${QUORVAL_DESKTOP_SRC}/core/random.cpp
                                               ${QUORVAL_DESKTOP_SRC}/core/base64.cpp)
if(QUORVAL_BUILD_TESTS)
  target_sources(test_core_windows PRIVATE ${QUORVAL_DESKTOP_TESTS}/core/crypto_test.cpp
                                           ${QUORVAL_DESKTOP_TESTS}/core/base64_test.cpp)
endif()

# The database layer on SQLite: the private files' rule has a backend per platform (sqlite_files_*).
target_sources(quorval_desktop_windows PRIVATE ${QUORVAL_DESKTOP_SRC}/core/sqlite.cpp
                                               ${QUORVAL_DESKTOP_SRC}/core/sqlite_files_win32.cpp
                                               ${QUORVAL_DESKTOP_SRC}/core/sqlite_schema.cpp)
if(QUORVAL_BUILD_TESTS)
  target_sources(test_core_windows PRIVATE ${QUORVAL_DESKTOP_TESTS}/core/sqlite_win32_test.cpp)
endif()
