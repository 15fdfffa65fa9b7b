# Launch at login (src/shell/xdg_autostart.cpp): GLib's key files write and read the desktop entry.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(quorval_desktop_lib PRIVATE PkgConfig::GLIB)
# Compiled on its own, so GLib's macros (TRUE, MIN, ...) stay out of the other files of a batch.
set_source_files_properties(src/shell/xdg_autostart.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
