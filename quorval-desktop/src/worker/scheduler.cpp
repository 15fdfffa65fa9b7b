#include "worker/scheduler.h"

#include "worker/worker.h"

namespace quorval::worker {

boost::asio::awaitable<void> claim_and_dispatch(std::shared_ptr<Worker> worker) {
  (void)worker;
  co_return;
}

}  // namespace quorval::worker
