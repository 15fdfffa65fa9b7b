# The teach suite drives the real bridge with the stand-in extension; both are defined after this file.
function(quorval_teach_suite_links)
  if(TARGET test_teach)
    target_link_libraries(test_teach PRIVATE quorval_fake_extension)
    add_dependencies(test_teach quorval-chrome-host)
  endif()
endfunction()
cmake_language(DEFER CALL quorval_teach_suite_links)
