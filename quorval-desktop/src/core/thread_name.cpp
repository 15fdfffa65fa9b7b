#include "core/thread_name.h"

#include <pthread.h>

#include <string>

namespace quorval::core {

void name_this_thread(std::string_view name) {
  // pthread_setname_np refuses a name longer than the kernel keeps instead of cutting it.
  std::string kept(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace quorval::core
