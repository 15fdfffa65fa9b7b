# Suites that attack the program as another local user start tools/local-squatter through setpriv,
# with the stand-in extension's process helpers; both are defined after this file.
function(quorval_local_user_suite_links)
  foreach(suite test_shell test_core test_config test_oauth)
    if(TARGET ${suite})
      target_link_libraries(${suite} PRIVATE quorval_fake_extension)
      add_dependencies(${suite} local-squatter)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quorval_local_user_suite_links)
