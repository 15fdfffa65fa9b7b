#pragma once

// The device worker: the one shared object that holds the device's whole state, and what the link,
// the scheduler, the commands and the stop paths do to it.
//
// Ownership and locks:
// - Fixed after construction (read without a lock): the configuration, the host, the HTTP client,
//   the clock, the change signal (`config_generation`), the ledger cell (set once by start_worker).
// - Guarded by the worker lock (`state_`, a lock whose broken state the next holder takes over):
//   every field of WorkerShared. Held only for short in-memory work and the settings save; never
//   across a host call, a ledger statement or a wait.
// - The client-frame queue has its own lock; it may be taken while the worker lock is held, never
//   the other way round.
// - `publish_mutex_` makes status publication one publisher at a time, from building the status
//   through both host calls, so the interface and keep-awake always end on the newest status. It is
//   taken before the worker lock and never while holding it. Keep-awake itself is not applied under
//   it: taking the system's hold waits on the login manager (up to 5 s), so the publisher only
//   records the wanted state and one job of the blocking pool applies the newest one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channel.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/watch.h"
#include "worker/client_frame_queue.h"
#include "worker/credential_lifecycle.h"
#include "worker/device_credential.h"
#include "worker/device_ledger.h"
#include "worker/link_worker.h"
#include "worker/report_outbox.h"
#include "worker/revocation_journal.h"
#include "worker/stop_switch.h"
#include "worker/worker_host.h"
#include "worker/worker_settings.h"
#include "worker/worker_state.h"
#include "worker/worker_status.h"

namespace quorval::worker {

inline constexpr char kWorkerLogTarget[] = "quorval_desktop_lib::worker";
inline constexpr std::size_t kMaxFolderGrants = 20;
// How long a stop waits for the stopped work to wind up before leaving it to finish on its own.
inline constexpr core::Duration kStopWaitLimit = std::chrono::seconds(5);

class Worker;

// The long-lived loops start_worker starts once: the link, the scheduler, the capability loop.
class WorkerLoops {
 public:
  virtual ~WorkerLoops() = default;
  virtual boost::asio::awaitable<void> link(std::shared_ptr<Worker> worker) = 0;
  virtual boost::asio::awaitable<void> scheduler(std::shared_ptr<Worker> worker) = 0;
  virtual boost::asio::awaitable<void> capabilities(std::shared_ptr<Worker> worker) = 0;
};

struct WorkerConfig {
  std::string app_version;
  std::string platform;
  std::optional<std::filesystem::path> settings_path;  // none: defaults, never written
  std::shared_ptr<CredentialStore> credential_store;
  bool local_development = false;
  // What the program builds the worker on.
  std::shared_ptr<DeviceHttpClient> http_client;
  std::shared_ptr<core::Clock> clock;
  boost::asio::any_io_executor executor;   // none: nothing is spawned (tests)
  core::BlockingPool* blocking = nullptr;  // none: credential-store calls run on the caller
  std::shared_ptr<WorkerLoops> loops;      // none: start_worker starts no loops
  // The program's emergency stop; none: the worker makes one of its own (tests), without an operator.
  std::shared_ptr<StopSwitch> stop_switch;
};

// A running task's stop signal: the first stop reason wins; the cancel flag goes up with any reason.
struct TaskControl {
  core::StatusValue stop_state;
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

struct RunningEntry {
  std::string started_at;
  std::optional<std::string> bot_name;
  std::shared_ptr<TaskControl> control;
  TaskKind kind = TaskKind::operator_;
  // This admission's number: clean-up removes the entry only while it still carries its own number.
  std::uint64_t run_serial = 0;
};

struct RelaySession {
  std::string started_at;
  std::optional<std::string> bot_name;
  // The relay's run state: 0 running, 1 asked to give way; moved to 2 (stopped) by detach and cancel-all.
  core::StatusValue stop{0};
  // Tells this attach's entry from a later attach of the same session id.
  std::shared_ptr<const int> attach = std::make_shared<const int>(0);
};

// The browser session that holds the user's browser, reserved when its attach is admitted.
struct BrowserHold {
  std::string session_id;
  bool background = false;
};

// Slot classes of the scheduler: operator and screen_read share one slot, document_ocr has two.
enum class SlotClass : std::uint8_t { desktop = 0, document = 1 };

// Group B: everything the worker lock guards.
struct WorkerShared {
  Settings settings;
  // Why the last save of `settings` failed; none once a save succeeded. While set, the file lags behind
  // `settings`: each later save writes the whole value again, and the command that made the change has
  // said what was not kept.
  std::optional<std::string> settings_not_saved;
  // Revocations the settings file could not take yet; read at start so they hold across a restart.
  RevocationJournal revocations;
  std::vector<std::string> capabilities;
  std::vector<Sealed> recovering;
  std::map<SlotClass, std::uint32_t> slot_counters;
  std::set<std::string> advertised;
  bool paused = false;
  bool draining = false;
  // A sign-out under way: no new work is taken while it waits for running work and kept reports.
  bool signing_out = false;
  // A claim this computer could not record (its storage full, its ledger failing) went back to the
  // service, which hands the task straight out again: no claim before this time.
  std::optional<core::MonoTime> claims_held_until;
  std::optional<std::string> last_error;
  bool connecting = false;
  std::optional<Transport> transport;
  std::optional<WorkerStatus> last_status;
  std::map<std::string, RunningEntry> running;
  std::map<std::string, RelaySession> relay_sessions;
  std::optional<BrowserHold> browser;
  std::map<std::string, core::OneshotSender<bool>> consent_waiters;
  std::map<std::string, core::MonoTime> notice_times;
  std::shared_ptr<const DeviceCredential> credential;
  // The service answered a report with 401: the link stays down until a credential is set again.
  bool credential_rejected = false;
  std::set<TaskKind> announced_kinds;
  // The number of each kind's latest announcement: a claim that finds nothing clears only the kinds
  // announced before it was sent, so one that arrived while it was in flight stays queued.
  std::map<TaskKind, std::uint64_t> announced_at;
  std::uint64_t announcements = 0;
  ProbeResult probe;
};

using WorkerGuard = core::PoisonLock<WorkerShared>::Guard;

// The notification builder: collapsed, cut title (80) and body (240); the body only with details;
// a route only when it is a safe in-app path. No notice for an empty title.
std::optional<Notice> format_notification(std::string_view title, std::string_view body,
                                          const std::optional<std::string>& route, bool details);

inline constexpr std::string_view kNoConsentWaiter = "No bot is waiting for this answer any more.";
inline constexpr std::string_view kConsentWaiterGone = "The bot stopped waiting for this answer.";
inline constexpr std::string_view kFolderUnavailable = "That folder is not available.";
inline constexpr std::string_view kFolderNotDirectory = "Choose a folder, not a file.";
inline constexpr std::string_view kFolderTooBroad =
    "Choose a specific folder rather than a whole drive or your home folder.";
inline constexpr std::string_view kFolderLimit = "Remove a folder before adding another.";
// A folder whose path is not UTF-8 cannot be stored in the settings file (it would fail every later save).
inline constexpr std::string_view kFolderPathNotText =
    "That folder's name has characters Quorval cannot store. Rename the folder and try again.";
// The title of the notice that says a stop or a pause from elsewhere than the window was not saved.
inline constexpr std::string_view kStopNotSavedTitle = "Device work";
// The waits between two saves of settings whose last save failed: doubling up to the longest.
inline constexpr core::Duration kSettingsRetryFirst = std::chrono::seconds(1);
inline constexpr core::Duration kSettingsRetryLongest = std::chrono::minutes(1);
inline constexpr std::string_view kCredentialKept =
    "Signed out, but the device credential could not be removed from this computer's keyring; Quorval "
    "will remove it the next time it starts.";

// How long a sign-out gives the kept outcome reports to reach the service before the credential goes.
inline constexpr core::Duration kSignOutDeliveryLimit = std::chrono::seconds(10);
inline constexpr std::string_view kReportsDroppedTitle = "Device work";
// What the user is told when a sign-out or a removal leaves outcome reports the service never took.
std::string reports_dropped_sentence(std::size_t count);

class Worker final : public LinkWorker,
                     public WorkerControl,
                     public StoppableWork,
                     public std::enable_shared_from_this<Worker> {
 public:
  // Builds the worker; never fails (an unreadable settings file gives the defaults).
  static std::shared_ptr<Worker> new_worker(std::shared_ptr<WorkerHost> host, WorkerConfig config);
  ~Worker() override;

  // Installs the credential when given; the first call also loads the ledger into the tasks found at
  // start, starts the loops and publishes. True when this call started the worker.
  static bool start_worker(const std::shared_ptr<Worker>& worker, std::optional<DeviceCredential> credential,
                           std::shared_ptr<DeviceLedger> ledger);

  WorkerGuard lock_worker() { return state_.lock_ignoring_poison(); }
  WorkerStatus worker_status_snapshot();
  const WorkerConfig& config() const { return config_; }
  WorkerHost& host() const { return *host_; }
  bool is_started() const { return started_.load(); }
  // The ledger, once start_worker installed one.
  std::shared_ptr<DeviceLedger> ledger() const;
  bool ledger_ready() const { return ledger_.is_set(); }

  // The client-frame queue.
  void push_client_frame(ClientFrame frame);
  std::vector<ClientFrame> take_client_frames() override;
  void requeue_client_frames(std::vector<ClientFrame> frames) override;
  core::Notify& client_frame_signal() override { return queue_.signal(); }

  // Wake-up signals.
  core::Notify& scheduler_wake() { return scheduler_wake_; }
  core::Notify& capability_wake() { return capability_wake_; }
  // The idle signal: woken for every waiter (notify_waiters) whenever a task or relay session leaves.
  core::Notify& task_finished() { return task_finished_; }
  // Woken once, when the worker goes: what waits on a clock in its name ends with it.
  core::Notify& worker_gone() { return worker_gone_; }

  // Status and events. build_worker_status needs the worker lock held (its guard's state).
  WorkerStatus build_worker_status(const WorkerShared& state) const;
  void publish_status_if_changed() override;
  void recompute_capabilities(WorkerShared& state);
  void store_probe_and_refresh(const ProbeResult& probe);
  // Called with the worker lock held; a failure is only logged.
  // Writes the whole settings value; the failure's sentence (also logged and kept in
  // `settings_not_saved`) for the command to answer with.
  std::expected<void, std::string> save_worker_settings(WorkerShared& state);
  // The sentence of a settings save that failed since the last good one, if any.
  std::optional<std::string> settings_not_saved();

  // Frames and link state.
  boost::asio::awaitable<std::uint8_t> handle_server_frame(ServerFrame frame) override;
  std::uint8_t apply_server_frame(ServerFrame frame);  // the same, synchronously
  Hello hello_snapshot() override;
  void set_link_state(std::optional<std::string> text) override;
  std::expected<std::chrono::seconds, LinkEndReason> clear_recovered_entries(
      const Welcome& welcome, Transport transport, const std::vector<RecoveringEntry>& recovering) override;

  // Rejected credential: the link and the claims stop as for a credential the link itself found
  // rejected, and stay stopped until a credential is set again (which clears it).
  // `rejected_token` is the token the service refused: a late refusal of a credential replaced since
  // leaves the new one alone.
  void reject_credential(std::string_view rejected_token);
  // Keeps a report the service did not take, in the outbox and in the ledger row of its task;
  // `rejected`: the credential was refused, so it waits for the next sign-in.
  void keep_undelivered_report(Sealed record, bool rejected = false);
  // Sends each kept report that is due: delivered or refused, its entry goes (a lost outcome logged
  // with its task), and its row once no newer report of the task is kept; rejected again, all wait
  // and the link stops again; given up, it is sent again after the outbox's back-off.
  boost::asio::awaitable<void> deliver_undelivered_reports();
  // The outcome reports not yet taken by the service.
  ReportOutbox& outbox() { return *outbox_; }
  // The same, as a task of its own.
  void start_undelivered_delivery();
  // Forgets every kept report, each logged as lost with `why`; the user is told by a notification
  // how many the service will not get. The number dropped.
  std::size_t drop_undelivered_reports(std::string_view why);
  // Before a sign-out: every kept report is tried once more at once with the credential that still
  // holds, for at most `limit`. What is left is dropped by the sign-out, which says so.
  boost::asio::awaitable<void> deliver_before_sign_out(core::Duration limit);

  // Grants, consent, pause and stop.
  std::expected<FolderGrant, std::string> grant_folder(const std::filesystem::path& path);
  // The revocation holds at once. When the settings file cannot take it, it is kept in the revocation
  // record, which needs no new space; the error only when neither could keep it (it then holds until
  // Quorval quits).
  std::expected<WorkerStatus, std::string> revoke_folder(std::string_view grant_id);
  // The receiving side of a consent question for `task_id` (a question asked again replaces it).
  core::OneshotReceiver<bool> ask_consent(const std::string& task_id);
  std::expected<void, std::string> answer_consent(std::string_view task_id, bool allow);
  // The new value holds in memory at once; the save's reason when the file did not follow (it is
  // then saved again on a back-off, and with every later change, until it is).
  std::expected<void, std::string> set_paused(bool paused);
  void cancel_all_tasks(LeaseSignal reason);
  // The emergency stop through the stop switch (stop_switch.h says what happens, in which order):
  // an unknown source word counts as "desktop". Does not wait for the stopped tasks' reports. The
  // sentence "Stopped, but this computer could not save that: …" when the pause was not saved.
  boost::asio::awaitable<std::expected<void, std::string>> emergency_stop(std::string source);
  StopSwitch& stop_switch() const { return *stop_switch_; }

  // StoppableWork: the worker's share of a stop. Halting pauses in memory and stops every task,
  // relay session and consent question; winding down saves the pause, waits for the browser work,
  // queues "stop_all" for the service (not for "server"), emits "stopped" and publishes. A source that
  // cannot be answered (all but "desktop") is told of a pause that was not saved by a notification.
  void halt_work(StopSource source) override;
  boost::asio::awaitable<std::expected<void, std::string>> wind_down(StopSource source) override;
  void spawn_wind_down(StopSource source) override;
  // No new work from now on (the draining flag stays until a resume); running work gets `limit`, and
  // what is left then is stopped as shutdown and given kStopWaitLimit more. True when nothing was left.
  boost::asio::awaitable<bool> drain_worker(core::Duration limit);
  // True once no task and no relay session runs; false when `limit` passed with work still running.
  boost::asio::awaitable<bool> wait_idle(core::Duration limit);
  // "pause", "resume" and "stop" of the service's control frame; other words do nothing.
  boost::asio::awaitable<void> apply_server_control(std::string action);

  // The extension's emergency-stop hook (its "stop_all"): an emergency stop with source "chrome"
  // while the worker exists.
  class ExtensionStopHook {
   public:
    explicit ExtensionStopHook(std::weak_ptr<Worker> worker) : worker_(std::move(worker)) {}
    void operator()() const;

   private:
    std::weak_ptr<Worker> worker_;
  };
  ExtensionStopHook extension_stop_hook() { return ExtensionStopHook(weak_from_this()); }

  // What the program's start-up, exit and tray use: running tasks plus relay sessions; and the drain
  // (no new work, running work given `limit`, then what remains is stopped as shutdown).
  std::size_t running_work_count() override;
  boost::asio::awaitable<void> drain(std::chrono::milliseconds limit) override;

  // LinkWorker.
  bool allow_local_dev() const override { return config_.local_development; }
  DeviceHttpClient& http_client() override { return *config_.http_client; }
  core::Clock& clock() override { return *config_.clock; }
  WorkerGeneration& worker_generation() override { return config_generation_; }
  std::shared_ptr<const Stored> credential() override;
  bool background_mode() override;
  HeartbeatCounts heartbeat_counts() override;
  void link_heartbeat() override;
  void set_connecting() override;
  boost::asio::awaitable<void> stop_tasks_and_wait(LeaseSignal reason, core::Duration limit) override;
  boost::asio::awaitable<void> remove_device_credential(std::string message) override;
  // The same removal for a sign-out, which must say when the OS credential store kept the credential:
  // the worker is signed out for this run all the same, and the next start deletes it again before
  // anything reads it. The error is one sentence for the user.
  boost::asio::awaitable<std::expected<void, std::string>> sign_out_device();
  // Present, pending removal, removed: what sign-out, revocation and start-up go through.
  CredentialLifecycle& credential_lifecycle() { return credential_lifecycle_; }

 private:
  Worker(std::shared_ptr<WorkerHost> host, WorkerConfig config, Settings settings,
         RevocationJournal revocations);
  void spawn_detached(boost::asio::awaitable<void> task);
  // Forgets the credential everywhere; the OS store's error when it kept its copy.
  boost::asio::awaitable<std::expected<void, std::string>> forget_device_credential(std::string message);
  void handle_notify(const NotifyFrame& frame);
  // While a save failed: saves the settings again on a back-off until one succeeds.
  void start_settings_retry();
  // The service's pause or resume held in memory but not in the file: the user is told.
  void report_unsaved_server_word(std::string_view done, const std::string& reason);
  // Hands the keep-awake decision to the blocking pool (on the caller without one).
  void request_keep_awake(bool keep);

  // What keep-awake should be, and whether a job of the pool is applying it; its own lock, taken
  // under publish_mutex_ and never with state_ held.
  struct KeepAwakeRequest {
    std::mutex mutex;
    bool wanted = false;    // guarded by mutex
    bool applying = false;  // guarded by mutex
  };

  // Fixed after construction.
  const WorkerConfig config_;
  const std::shared_ptr<WorkerHost> host_;
  WorkerGeneration config_generation_;
  core::SetOnce<std::shared_ptr<DeviceLedger>> ledger_;
  CredentialLifecycle credential_lifecycle_;
  std::atomic<bool> started_{false};
  const std::unique_ptr<ReportOutbox> outbox_;  // its own lock, never under state_
  const std::shared_ptr<KeepAwakeRequest> keep_awake_ = std::make_shared<KeepAwakeRequest>();
  const std::shared_ptr<StopSwitch> stop_switch_;
  std::atomic<bool> settings_retrying_{false};

  std::mutex publish_mutex_;  // taken before state_, never while state_ is held
  core::PoisonLock<WorkerShared> state_;
  ClientFrameQueue queue_;
  core::Notify scheduler_wake_;
  core::Notify capability_wake_;
  core::Notify task_finished_;
  core::Notify worker_gone_;
};

}  // namespace quorval::worker
