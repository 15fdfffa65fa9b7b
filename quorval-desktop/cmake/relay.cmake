# The relay suite drives the real bridge with the stand-in extension, defined after this file.
function(quorval_relay_suite_links)
  if(TARGET test_relay)
    target_link_libraries(test_relay PRIVATE quorval_fake_extension)
    # The bridge start looks for the host program beside the desktop program.
    add_dependencies(test_relay quorval-chrome-host)
  endif()
endfunction()
cmake_language(DEFER CALL quorval_relay_suite_links)
