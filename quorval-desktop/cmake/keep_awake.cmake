# The logind adapter of keep-awake (src/worker/logind_inhibitor.cpp), the only file that includes GIO:
# compiled on its own, outside the unity batches, so GLib's headers and macros reach no other file.
pkg_check_modules(KEEP_AWAKE_GIO REQUIRED IMPORTED_TARGET gio-unix-2.0)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/worker/logind_inhibitor.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# PRIVATE: only the adapter sees the headers; a static library still passes the link on.
target_link_libraries(quorval_desktop_lib PRIVATE PkgConfig::KEEP_AWAKE_GIO)

# The worker suite asks the stand-in logind on a private bus what it holds.
function(quorval_keep_awake_suite_links)
  if(TARGET test_worker)
    target_link_libraries(test_worker PRIVATE PkgConfig::KEEP_AWAKE_GIO)
  endif()
endfunction()
cmake_language(DEFER CALL quorval_keep_awake_suite_links)
