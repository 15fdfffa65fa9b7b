// The worker's control, status and credential commands. Each runs as a task of its own, takes the
// worker lock only for short sections and answers with a status snapshot taken after its action.

#include "worker/worker_commands.h"

#include "worker/credential_lifecycle.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/logging.h"
#include "core/runtime.h"
#include "worker/worker.h"

namespace quorval::worker {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

inline constexpr std::uint64_t kMaxDrainMs = 120000;
inline constexpr std::string_view kCouldNotStoreCredential = "Could not store the device credential";

namespace {

// The worker, or null while the cell is still empty.
std::shared_ptr<Worker> worker_of(WorkerState& state) {
  return std::dynamic_pointer_cast<Worker>(state.worker());
}

core::CommandResult starting() {
  return std::unexpected(std::string(kWorkerStarting));
}

core::CommandResult snapshot(Worker& worker) {
  auto text = status_json(worker.worker_status_snapshot());
  if (!text) return std::unexpected("The answer could not be written: " + text.error());
  return core::CommandValue{std::move(*text)};
}

// Writes the credential to the OS store on the blocking pool; the store's sentence on failure.
asio::awaitable<std::expected<void, std::string>> store_credential(std::shared_ptr<Worker> worker,
                                                                   DeviceCredential credential) {
  auto store = worker->config().credential_store;
  if (!store) co_return std::unexpected(std::string(kCouldNotStoreCredential));
  auto* pool = worker->config().blocking;
  if (!pool) co_return store->store_device_credential(credential);
  auto job =
      core::run_blocking(*pool, [store, credential] { return store->store_device_credential(credential); });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(std::string(kCouldNotStoreCredential));
  co_return std::move(*done);
}

// The host's ledger, opened on the blocking pool; null when it could not be opened.
asio::awaitable<std::shared_ptr<DeviceLedger>> open_ledger_blocking(std::shared_ptr<Worker> worker) {
  auto* pool = worker->config().blocking;
  if (!pool) co_return worker->host().open_ledger();
  auto job = core::run_blocking(*pool, [worker] { return worker->host().open_ledger(); });
  auto done = co_await std::move(job);
  if (!done) {
    core::logger(kWorkerLogTarget)->error("device ledger opening was interrupted");
    co_return nullptr;
  }
  co_return std::move(*done);
}

// Empties the ledger on the blocking pool: its SQLite file may be held by another process for as long
// as its busy limit. A failed clear only leaves rows behind.
asio::awaitable<void> clear_ledger_blocking(std::shared_ptr<Worker> worker) {
  auto ledger = worker->ledger();
  if (!ledger) co_return;
  auto* pool = worker->config().blocking;
  if (!pool) {
    (void)clear_ledger(*ledger);
    co_return;
  }
  auto job = core::run_blocking(*pool, [ledger] { return clear_ledger(*ledger); });
  (void)co_await std::move(job);
}

// Puts the credential in place; for another device the old device's ledger rows and recovering
// list go (a failed clear only leaves rows behind).
asio::awaitable<void> install_credential(std::shared_ptr<Worker> worker_handle, DeviceCredential credential) {
  // A local: g++ 12 miscounts coroutine parameters used across awaits.
  std::shared_ptr<Worker> held = worker_handle;
  Worker& worker = *held;
  bool device_changed = false;
  {
    auto shared = std::make_shared<const DeviceCredential>(std::move(credential));
    auto g = worker.lock_worker();
    device_changed = g->credential && g->credential->device_id != shared->device_id;
    g->credential = std::move(shared);
    g->credential_rejected = false;
    g->last_error.reset();
  }
  // The store now holds the credential the user just gave: an old removal no longer applies.
  credential_stored(worker);
  if (!device_changed) co_return;
  worker.drop_undelivered_reports("this computer signed in as another device");
  auto clearing = clear_ledger_blocking(held);
  co_await std::move(clearing);
  worker.lock_worker()->recovering.clear();
}

// The credential is in the keyring: it takes the worker over and device work (re)starts with it.
asio::awaitable<void> finish_sign_in(std::shared_ptr<Worker> worker, DeviceCredential credential) {
  auto installing = install_credential(worker, std::move(credential));
  co_await std::move(installing);
  bool started_now = false;
  if (!worker->is_started()) {
    auto open_op = open_ledger_blocking(worker);
    auto ledger = co_await std::move(open_op);
    started_now = Worker::start_worker(worker, std::nullopt, std::move(ledger));
  }
  worker->capability_wake().notify_one();
  // A running link drops its connection and connects again with the new credential.
  if (!started_now) worker->worker_generation().bump();
  // Outcomes kept back while the old credential stood rejected go out with this one.
  worker->outbox().credential_restored();
  worker->start_undelivered_delivery();
  worker->publish_status_if_changed();
}

// A sign-in made while the keyring was locked: stored as soon as the keyring changes (or on the
// back-off), then finished; dropped by any sign-in or sign-out made meanwhile (`epoch` moved).
asio::awaitable<void> sign_in_when_keyring_opens(std::shared_ptr<Worker> worker, DeviceCredential credential,
                                                 std::uint64_t epoch) {
  std::shared_ptr<Worker> held = worker;
  auto changed = std::make_shared<core::Notify>();
  auto store = held->config().credential_store;
  auto watching = store->watch_keyring([changed] { changed->notify_one(); });
  for (core::Duration wait = kKeyringRetryFirst;; wait = std::min(wait * 2, kKeyringRetryLongest)) {
    auto waiter = changed->register_waiter();
    auto slept = held->clock().sleep_for(wait);
    co_await (std::move(slept) || waiter.wait());
    if (held->credential_lifecycle().epoch() != epoch) co_return;
    auto store_op = store_credential(held, credential);
    auto stored = co_await std::move(store_op);
    if (held->credential_lifecycle().epoch() != epoch) co_return;
    if (stored) break;
    if (stored.error() != kKeyringLocked) {
      core::logger(kWorkerLogTarget)->warn("device credential could not be stored: {}", stored.error());
      held->set_link_state(stored.error());
      co_return;
    }
  }
  auto finishing = finish_sign_in(held, std::move(credential));
  co_await std::move(finishing);
}

}  // namespace

Task<core::CommandResult> worker_status(WorkerState& state) {
  auto worker = worker_of(state);
  if (!worker) co_return starting();
  co_return snapshot(*worker);
}

Task<core::CommandResult> worker_pause(WorkerState& state) {
  auto worker = worker_of(state);
  if (!worker) co_return starting();
  if (auto saved = worker->set_paused(true); !saved)
    co_return std::unexpected("Device work is paused, but the pause could not be saved (" + saved.error() +
                              "); it holds until Quorval quits, and is saved as soon as this computer can.");
  co_return snapshot(*worker);
}

Task<core::CommandResult> worker_resume(WorkerState& state) {
  auto worker = worker_of(state);
  if (!worker) co_return starting();
  if (auto saved = worker->set_paused(false); !saved)
    co_return std::unexpected("Device work is resumed, but that could not be saved (" + saved.error() +
                              "); it holds until Quorval quits, and is saved as soon as this computer can.");
  co_return snapshot(*worker);
}

Task<core::CommandResult> worker_drain(WorkerState& state, std::uint64_t timeout_ms) {
  auto worker = worker_of(state);
  if (!worker) co_return starting();
  // Whether the drain ended idle is read by the interface from the snapshot.
  auto drain = worker->drain_worker(std::chrono::milliseconds(std::min(timeout_ms, kMaxDrainMs)));
  (void)co_await std::move(drain);
  co_return snapshot(*worker);
}

Task<core::CommandResult> worker_emergency_stop(WorkerState& state) {
  auto worker = worker_of(state);
  if (!worker) co_return starting();
  auto stop = worker->stop_switch().stop(StopSource::desktop);
  auto stopped = co_await std::move(stop);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  co_return snapshot(*worker);
}

Task<core::CommandResult> worker_set_credential(WorkerState& state, std::string base_url,
                                                std::string device_id, std::string device_token,
                                                std::string user_id) {
  auto worker = worker_of(state);
  if (!worker) co_return starting();
  auto checked = check_device_registration(base_url, device_id, device_token, user_id,
                                           worker->config().local_development);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // Any sign-in or sign-out since makes a sign-in still waiting for the keyring stale.
  worker->credential_lifecycle().changed();
  // Stored first: until the OS store has it, nothing in the worker changes.
  auto store_op = store_credential(worker, *checked);
  auto stored = co_await std::move(store_op);
  if (!stored && stored.error() == kKeyringLocked && worker->config().executor) {
    // The keyring's prompt is up or unanswered: the credential is kept for this run and stored, and
    // device work started, once the keyring opens.
    auto waiting =
        sign_in_when_keyring_opens(worker, std::move(*checked), worker->credential_lifecycle().epoch());
    core::spawn(worker->config().executor, std::move(waiting));
    worker->set_link_state(std::string(kKeyringLocked));
    co_return snapshot(*worker);
  }
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto finishing = finish_sign_in(worker, std::move(*checked));
  co_await std::move(finishing);
  co_return snapshot(*worker);
}

Task<core::CommandResult> worker_sign_out(WorkerState& state) {
  auto worker = worker_of(state);
  if (!worker) co_return starting();
  // Before anything that waits: no new work is taken, and the removal is on disk, so a program
  // killed during the waits below starts signed out.
  worker->lock_worker()->signing_out = true;
  mark_credential_removal(*worker);
  auto stop = worker->stop_tasks_and_wait(LeaseSignal::signed_out, kStopWaitLimit);
  co_await std::move(stop);
  // While the credential still holds: the outcomes kept so far (those of the tasks just stopped too)
  // go to the service first; the sign-out says how many it could not deliver.
  auto delivering = worker->deliver_before_sign_out(kSignOutDeliveryLimit);
  co_await std::move(delivering);
  auto remove = worker->sign_out_device();
  auto removed = co_await std::move(remove);
  worker->lock_worker()->signing_out = false;
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return snapshot(*worker);
}

}  // namespace quorval::worker
