# QUORVAL_SANITIZE: "" (none), "address" (ASan + UBSan) or "thread" (TSan).
set(QUORVAL_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
# A sanitizer report needs function names and lines, not variables: line tables (-g1) compile the
# coroutine-heavy sources about a fifth faster than full debug information and link faster still.
if(QUORVAL_SANITIZE)
  add_compile_options(-g1)
  # A sanitizer program's start and exit are slow: its tests run one process per suite (testing.cmake).
  if(NOT DEFINED QUORVAL_TEST_PROCESS_PER_SUITE)
    set(QUORVAL_TEST_PROCESS_PER_SUITE ON)
  endif()
endif()
if(QUORVAL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # A position-independent test program of this size spent most of a trivial suite's start applying
  # millions of relocations (1.1-1.5 s against 0.5 s at a fixed address): the sanitizer build links
  # its programs at a fixed address.
  add_link_options(-no-pie)
elseif(QUORVAL_SANITIZE STREQUAL "thread")
  # Asio's std::atomic reference counts pair a release decrement with a standalone acquire fence,
  # which ThreadSanitizer cannot see (and g++ 12 warns about): its plain atomic counters are used instead.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()
