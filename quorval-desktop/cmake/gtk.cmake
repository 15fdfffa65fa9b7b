# The desktop shell (src/shell/gtk): the tray indicator, notifications and X11 for the global
# shortcut, beside GTK and WebKitGTK which the main list links. Its targets are made after the area
# files are read, so the links are added once the directory is done.
if(QUORVAL_GTK)
  pkg_check_modules(GTK_SHELL_EXTRA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 libnotify x11)
endif()

function(quorval_link_gtk_shell)
  if(NOT TARGET quorval_shell_gtk)
    return()
  endif()
  target_link_libraries(quorval_shell_gtk PUBLIC PkgConfig::GTK_SHELL_EXTRA)
  # The in-process suite drives the shell's pages through its test access.
  if(TARGET test_gtk)
    target_link_libraries(test_gtk PRIVATE quorval_shell_gtk)
    target_compile_definitions(test_gtk PRIVATE QUORVAL_HAVE_GTK=1)
  endif()
endfunction()
cmake_language(DEFER CALL quorval_link_gtk_shell)
