#include "worker/credential_lifecycle.h"

#include "core/logging.h"
#include "core/runtime.h"
#include "worker/worker.h"

namespace quorval::worker {

namespace {

void set_pending(Worker& worker, bool pending) {
  auto g = worker.lock_worker();
  if (g->settings.credential_removal_pending == pending) return;
  g->settings.credential_removal_pending = pending;
  // A mark that cannot be saved holds for this run; the next good save writes it.
  (void)worker.save_worker_settings(*g);
}

}  // namespace

void mark_credential_removal(Worker& worker) {
  set_pending(worker, true);
}

bool credential_removal_pending(Worker& worker) {
  return worker.lock_worker()->settings.credential_removal_pending;
}

boost::asio::awaitable<std::expected<void, std::string>> remove_stored_credential(Worker& worker) {
  auto store = worker.config().credential_store;
  if (!store) co_return std::expected<void, std::string>{};
  // Written before the delete: if the program dies while the keyring works on it, the next start
  // finishes the removal before anything reads the credential.
  set_pending(worker, true);
  std::expected<void, std::string> removed;
  if (auto* pool = worker.config().blocking) {
    auto job = core::run_blocking(*pool, [store] { return store->delete_device_credential(); });
    auto done = co_await std::move(job);
    removed =
        done ? std::move(*done) : std::unexpected(std::string("device credential removal was interrupted"));
  } else {
    removed = store->delete_device_credential();
  }
  if (!removed) {
    core::logger(kWorkerLogTarget)->warn("device credential could not be removed: {}", removed.error());
    co_return removed;
  }
  set_pending(worker, false);
  co_return removed;
}

void credential_stored(Worker& worker) {
  worker.credential_lifecycle().changed();
  set_pending(worker, false);
}

}  // namespace quorval::worker
