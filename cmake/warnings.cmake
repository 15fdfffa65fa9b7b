# One warning set for every target of ours; third-party headers come in as system includes.
function(quorval_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  if(QUORVAL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
