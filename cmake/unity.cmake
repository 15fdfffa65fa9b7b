# quorval_unity(TARGET): with the lean build, the program's own sources are compiled a few at a time
# as one source (QUORVAL_UNITY_BATCH each, in folder order), so the headers they share (Asio, Beast,
# nlohmann/json, spdlog, the standard library) are parsed and instantiated once per batch instead of
# once per file. Measured cold, release, side by side on one loaded machine: the program's own code
# 2,365 CPU-s one file at a time, 1,171 in batches of 8 (the subsystems' library 1,699 -> 676; the core,
# whose time is two large sources, 404 -> 360). Batches of 16, cold under ASan+UBSan, side by side:
# the subsystems' library 9.8 -> 8.2 CPU-min, the core 4.9 -> 4.0; the heaviest batch peaks at 2.5 GB.
# Batches of 32, the same way: both libraries under ASan+UBSan 13.5 -> 10.7 CPU-min; release (with the
# shell and config libraries) 10.2 -> 8.4; the heaviest batch peaks at 3.5 GB (ASan).
# Test code has its own batches (quorval_test_code): in batches of 12 the suites saved little and
# their files' helpers of one name collide.
function(quorval_unity target)
  if(QUORVAL_LEAN_BUILD AND QUORVAL_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVAL_UNITY_BATCH})
    # g++ takes every file of a batch after the first for a header, and then warns of each coroutine
    # frame that holds a type of the file's own anonymous namespace, which is where such types belong.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
