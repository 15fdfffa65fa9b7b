# The extension bridge speaks the frame and file rules it shares with the native-messaging host.
target_link_libraries(quorval_desktop_lib PUBLIC quorval_protocol)

# Its suite drives the real host program and the stand-in extension; both are defined after this file.
function(quorval_bridge_suite_links)
  if(TARGET test_bridge)
    target_link_libraries(test_bridge PRIVATE quorval_fake_extension)
    add_dependencies(test_bridge quorval-chrome-host local-squatter)
  endif()
endfunction()
cmake_language(DEFER CALL quorval_bridge_suite_links)
