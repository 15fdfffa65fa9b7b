# One warning set for every target of ours; third-party headers come in as system includes.
function(quorval_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  # g++ 12 pairs an Asio coroutine frame's allocation with the frame's own operator delete and
  # reports a mismatch that is not there (GCC bug 109224); it strikes at random as inlining changes.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(QUORVAL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
