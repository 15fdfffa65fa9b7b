# Asio's strands and channels use std::atomic_thread_fence, which g++ 12 flags under ThreadSanitizer
# (-Wtsan) because TSan does not model fences; with warnings as errors that would stop the tsan build
# of everything that includes the network clients. TSan still checks every other access.
if(QUORVAL_SANITIZE STREQUAL "thread")
  target_compile_options(quorval_desktop_lib PUBLIC -Wno-tsan)
endif()
