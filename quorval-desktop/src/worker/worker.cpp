#include "worker/worker.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/json_reader.h"
#include "core/logging.h"
#include "core/random.h"
#include "core/runtime.h"
#include "core/unicode.h"
#include "worker/device_notifications.h"
#include "worker/outcome_report.h"

namespace quorval::worker {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The home folder, canonical; none when HOME is unset or does not resolve.
std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(home, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.compare(b) == 0;
}

asio::awaitable<void> run_control(std::shared_ptr<Worker> worker, std::string action) {
  auto op = worker->apply_server_control(std::move(action));
  co_await std::move(op);
}

asio::awaitable<void> run_wind_down(std::shared_ptr<Worker> worker, StopSource source) {
  auto op = worker->wind_down(source);
  (void)co_await std::move(op);
}

asio::awaitable<void> run_settings_retry(std::weak_ptr<Worker> weak, std::shared_ptr<core::Clock> clock,
                                         std::atomic<bool>* retrying) {
  for (core::Duration wait = kSettingsRetryFirst;; wait = std::min(wait * 2, kSettingsRetryLongest)) {
    std::optional<core::Notify::Waiter> gone;
    if (auto worker = weak.lock()) {
      gone.emplace(worker->worker_gone().register_waiter());
    } else {
      co_return;
    }
    // Not held across the wait: a clock that never moves again must not keep this frame (and the
    // clock it waits on) alive after the worker.
    co_await (clock->sleep_for(wait) || gone->wait());
    if (gone->is_notified()) co_return;
    auto worker = weak.lock();
    if (!worker) co_return;
    auto g = worker->lock_worker();
    if (!g->settings_not_saved || worker->save_worker_settings(*g)) {
      retrying->store(false);
      co_return;
    }
  }
}

asio::awaitable<void> run_delivery(std::shared_ptr<Worker> worker) {
  auto op = worker->deliver_undelivered_reports();
  co_await std::move(op);
}

asio::awaitable<void> run_browser(std::shared_ptr<Worker> worker, AttachExtension request) {
  auto op = worker->host().run_browser_task(worker, std::move(request));
  co_await std::move(op);
}

}  // namespace

// ---- construction and start ----

Worker::Worker(std::shared_ptr<WorkerHost> host, WorkerConfig config, Settings settings,
               RevocationJournal revocations)
    : config_(std::move(config)),
      host_(std::move(host)),
      outbox_(std::make_unique<ReportOutbox>(*config_.clock)),
      stop_switch_(config_.stop_switch ? config_.stop_switch : std::make_shared<StopSwitch>()),
      state_("device worker poisoned") {
  auto g = state_.lock_ignoring_poison();
  g->paused = settings.paused;
  g->settings = std::move(settings);
  g->revocations = std::move(revocations);
}

Worker::~Worker() {
  worker_gone_.notify_waiters();
}

std::shared_ptr<Worker> Worker::new_worker(std::shared_ptr<WorkerHost> host, WorkerConfig config) {
  auto settings = load_settings(config.settings_path);
  RevocationJournal revocations;
  if (config.settings_path) {
    revocations = RevocationJournal(revocation_journal_path(*config.settings_path));
    // A revocation the settings file could not take stays made: its folder is not granted again.
    const auto revoked = revocations.load();
    const auto dropped = std::erase_if(settings.folder_grants,
                                       [&](const FolderGrantRecord& r) { return revoked.contains(r.id); });
    auto log = core::logger(kWorkerLogTarget);
    if (dropped > 0) {
      log->info("{} folder revocation(s) kept from the last run", dropped);
      if (auto saved = save_settings(config.settings_path, settings); !saved) {
        log->warn("device settings not saved: {}", saved.error());
      } else if (auto cleared = revocations.clear(); !cleared) {
        log->warn("folder revocation record not emptied: {}", cleared.error());
      }
    }
    // Grants from before the record existed get their space to be withdrawn.
    if (!settings.folder_grants.empty()) {
      if (auto reserved = revocations.reserve(); !reserved)
        log->warn("no space set aside for folder revocations: {}", reserved.error());
    }
  }
  if (!config.clock) config.clock = std::make_shared<core::SystemClock>();
  auto worker = std::shared_ptr<Worker>(
      new Worker(std::move(host), std::move(config), std::move(settings), std::move(revocations)));
  worker->stop_switch_->register_work(std::weak_ptr<StoppableWork>(worker));
  return worker;
}

bool Worker::start_worker(const std::shared_ptr<Worker>& worker, std::optional<DeviceCredential> credential,
                          std::shared_ptr<DeviceLedger> ledger) {
  if (credential) {
    auto shared = std::make_shared<const DeviceCredential>(std::move(*credential));
    auto g = worker->lock_worker();
    g->credential = std::move(shared);
  }
  if (worker->started_.exchange(true)) return false;
  bool kept_reports = false;
  if (ledger) {
    auto loaded = load_ledger(*ledger);
    if (loaded) {
      auto g = worker->lock_worker();
      // A report kept from the last run is delivered, not offered as recovering.
      for (auto& row : *loaded) {
        if (row.undelivered) {
          kept_reports = true;
          (void)worker->outbox_->keep(std::move(row));
        } else {
          g->recovering.push_back(std::move(row));
        }
      }
    } else {
      core::logger(kWorkerLogTarget)->error("device ledger unreadable: {}", loaded.error());
    }
    worker->ledger_.set(std::move(ledger));
  }
  if (const auto& loops = worker->config_.loops) {
    auto link = loops->link(worker);
    worker->spawn_detached(std::move(link));
    auto scheduler = loops->scheduler(worker);
    worker->spawn_detached(std::move(scheduler));
    auto capabilities = loops->capabilities(worker);
    worker->spawn_detached(std::move(capabilities));
  }
  worker->publish_status_if_changed();
  if (kept_reports) worker->start_undelivered_delivery();
  return true;
}

void Worker::spawn_detached(asio::awaitable<void> task) {
  if (!config_.executor) return;
  core::spawn(config_.executor, std::move(task));
}

std::shared_ptr<DeviceLedger> Worker::ledger() const {
  auto p = ledger_.get();
  return p ? *p : nullptr;
}

WorkerStatus Worker::worker_status_snapshot() {
  auto g = lock_worker();
  return build_worker_status(*g);
}

// ---- client frames ----

void Worker::push_client_frame(ClientFrame frame) {
  queue_.push(std::move(frame));
}

std::vector<ClientFrame> Worker::take_client_frames() {
  return queue_.take();
}

void Worker::requeue_client_frames(std::vector<ClientFrame> frames) {
  if (std::none_of(frames.begin(), frames.end(), is_event_frame)) return;
  queue_.requeue(std::move(frames));
}

// ---- status ----

WorkerStatus Worker::build_worker_status(const WorkerShared& s) const {
  WorkerStatus out;
  if (!s.credential) {
    out.state = ConnectionState::signed_out;
  } else if (s.paused) {
    out.state = ConnectionState::paused;
  } else if (s.transport) {
    out.state = ConnectionState::online;
  } else if (s.connecting) {
    out.state = ConnectionState::connecting;
  } else {
    out.state = ConnectionState::offline;
  }
  for (const auto& [id, e] : s.running) {
    out.running.push_back({id, std::string(task_kind_word(e.kind)), e.bot_name, e.started_at});
  }
  for (const auto& [id, r] : s.relay_sessions)
    out.running.push_back({id, "browser", r.bot_name, r.started_at});
  std::stable_sort(out.running.begin(), out.running.end(), [](const RunningTask& a, const RunningTask& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.task_id < b.task_id;
  });
  if (s.credential) {
    out.device_id = s.credential->device_id;
    out.user_id = s.credential->user_id;
    out.base_url = s.credential->base.href();
  }
  out.transport = s.transport;
  out.paused = s.paused;
  out.last_error = s.last_error;
  out.queue = s.announced_kinds.size();
  out.capabilities = s.capabilities;
  out.preferences = s.settings.preferences;
  for (const auto& g : s.settings.folder_grants) out.folder_grants.push_back({g.id, g.name});
  out.extension = extension_word(s.probe);
  return out;
}

void Worker::publish_status_if_changed() {
  // One publisher from building the status through both host calls: two concurrent changes can then
  // only publish in the order they built their statuses, so the newest one is shown last.
  std::lock_guard publishing(publish_mutex_);
  WorkerStatus status;
  bool keep = false;
  {
    auto g = lock_worker();
    status = build_worker_status(*g);
    if (g->last_status && *g->last_status == status) return;
    g->last_status = status;
    keep = g->settings.preferences.keep_awake && !g->running.empty();
  }
  request_keep_awake(keep);
  host_->publish_status(status);
}

void Worker::request_keep_awake(bool keep) {
  if (!config_.blocking) {
    host_->set_keep_awake(keep);
    return;
  }
  {
    std::lock_guard lock(keep_awake_->mutex);
    keep_awake_->wanted = keep;
    if (keep_awake_->applying) return;  // the running job picks the new wish up when it is done
    keep_awake_->applying = true;
  }
  // Requests are recorded in the order of the statuses they belong to; the job applies until what it
  // applied last is still the wish, so keep-awake ends on the newest status.
  (void)config_.blocking->spawn([request = keep_awake_, host = host_] {
    std::optional<bool> applied;
    for (;;) {
      bool want = false;
      {
        std::lock_guard lock(request->mutex);
        if (applied && *applied == request->wanted) {
          request->applying = false;
          return;
        }
        want = request->wanted;
      }
      host->set_keep_awake(want);
      applied = want;
    }
  });
}

void Worker::recompute_capabilities(WorkerShared& s) {
  auto list = capability_list(s.probe, ledger_ready(), !s.settings.folder_grants.empty());
  if (list == s.capabilities) return;
  s.advertised = std::set<std::string>(list.begin(), list.end());
  s.capabilities = list;
  if (s.transport) push_client_frame(client::Capabilities{std::move(list)});
  scheduler_wake_.notify_one();
}

void Worker::store_probe_and_refresh(const ProbeResult& probe) {
  {
    auto g = lock_worker();
    g->probe = probe;
    recompute_capabilities(*g);
  }
  publish_status_if_changed();
}

std::expected<void, std::string> Worker::save_worker_settings(WorkerShared& s) {
  auto saved = save_settings(config_.settings_path, s.settings);
  if (!saved) {
    core::logger(kWorkerLogTarget)->warn("device settings not saved: {}", saved.error());
    s.settings_not_saved = saved.error();
    // What memory holds (a stop's pause above all) must reach the file even if nothing changes again.
    start_settings_retry();
    return saved;
  }
  s.settings_not_saved.reset();
  // The file now holds every revocation: the record's slots are free again.
  if (s.revocations.holds_entries()) {
    if (auto cleared = s.revocations.clear(); !cleared)
      core::logger(kWorkerLogTarget)->warn("folder revocation record not emptied: {}", cleared.error());
  }
  return saved;
}

void Worker::start_settings_retry() {
  if (!config_.executor || settings_retrying_.exchange(true)) return;
  spawn_detached(run_settings_retry(weak_from_this(), config_.clock, &settings_retrying_));
}

std::optional<std::string> Worker::settings_not_saved() {
  return lock_worker()->settings_not_saved;
}

// ---- frames and link state ----

asio::awaitable<std::uint8_t> Worker::handle_server_frame(ServerFrame frame) {
  co_return apply_server_frame(std::move(frame));
}

std::uint8_t Worker::apply_server_frame(ServerFrame frame) {
  if (auto* f = std::get_if<frame::TaskAvailable>(&frame)) {
    {
      auto g = lock_worker();
      for (const auto& word : f->kinds) {
        if (auto kind = task_kind_from_word(word)) {
          g->announced_kinds.insert(*kind);
          g->announced_at[*kind] = ++g->announcements;
        }
      }
    }
    scheduler_wake_.notify_one();
    publish_status_if_changed();
  } else if (auto* a = std::get_if<AttachExtension>(&frame)) {
    if (auto self = weak_from_this().lock()) {
      auto op = run_browser(self, std::move(*a));
      spawn_detached(std::move(op));
    }
  } else if (auto* d = std::get_if<frame::Detach>(&frame)) {
    std::optional<core::StatusValue> stop;
    {
      auto g = lock_worker();
      auto it = g->relay_sessions.find(d->session_id);
      if (it != g->relay_sessions.end()) stop = it->second.stop;
    }
    if (stop) core::watch_mark_stopped(*stop);
  } else if (auto* c = std::get_if<frame::Cancel>(&frame)) {
    std::shared_ptr<TaskControl> control;
    {
      auto g = lock_worker();
      auto it = g->running.find(c->task_id);
      if (it != g->running.end()) control = it->second.control;
    }
    if (control) {
      // An earlier reason (a lost lease, say) stays; the flag goes up in any case.
      core::watch_set_once(control->stop_state, static_cast<std::uint8_t>(LeaseSignal::cancelled));
      control->cancel_flag->store(true);
    }
  } else if (auto* ctl = std::get_if<frame::Control>(&frame)) {
    if (auto self = weak_from_this().lock()) {
      auto op = run_control(self, std::move(ctl->action));
      spawn_detached(std::move(op));
    }
  } else if (auto* n = std::get_if<NotifyFrame>(&frame)) {
    handle_notify(*n);
  } else if (std::holds_alternative<frame::Revoked>(frame)) {
    return static_cast<std::uint8_t>(LinkEndReason::revoked);
  }
  return link_continue;
}

void Worker::handle_notify(const NotifyFrame& f) {
  auto shown = format_notification(f.title, f.body, f.route, true);
  if (!shown) return;
  host_->emit_worker_event(event::Notify{shown->title, shown->body, shown->route});
  std::optional<Notice> notice;
  {
    auto g = lock_worker();
    if (!g->settings.preferences.notifications) return;
    if (!map_entry_by_name(g->notice_times, notice_repeat_key(f), clock().now())) return;
    notice = format_notification(f.title, f.body, f.route, g->settings.preferences.notification_details);
  }
  if (notice) host_->notify(*notice);
}

Hello Worker::hello_snapshot() {
  auto g = lock_worker();
  Hello hello;
  hello.protocol = 1;
  hello.app_version = config_.app_version;
  hello.platform = config_.platform;
  hello.capabilities = g->capabilities;
  for (const auto& [id, entry] : g->running) hello.state.running.push_back(id);
  for (const auto& r : g->recovering) hello.state.recovering.push_back({r.task_id, r.phase});
  hello.state.paused = g->paused;
  return hello;
}

void Worker::set_link_state(std::optional<std::string> text) {
  {
    auto g = lock_worker();
    g->connecting = false;
    g->transport.reset();
    // While the credential stands rejected, the link's silence keeps saying why.
    if (text || (g->credential && !g->credential_rejected)) g->last_error = std::move(text);
  }
  // Events wait for the next connection; everything else describes the old one.
  queue_.drop_non_events();
  publish_status_if_changed();
}

std::expected<std::chrono::seconds, LinkEndReason> Worker::clear_recovered_entries(
    const Welcome& welcome, Transport transport, const std::vector<RecoveringEntry>& sent) {
  if (welcome.protocol != 1) return std::unexpected(LinkEndReason::upgrade_required);
  std::vector<Sealed> settled;
  {
    auto g = lock_worker();
    if (!g->credential || welcome.device_id != g->credential->device_id) {
      return std::unexpected(LinkEndReason::unauthorized);
    }
    g->last_error.reset();
    g->connecting = false;
    g->transport = transport;
    std::vector<Sealed> kept;
    for (auto& r : g->recovering) {
      bool listed =
          std::any_of(sent.begin(), sent.end(), [&](const auto& s) { return s.task_id == r.task_id; });
      (listed ? settled : kept).push_back(std::move(r));
    }
    g->recovering = std::move(kept);
  }
  auto ledger = this->ledger();
  for (const auto& r : settled) {
    // A failed delete keeps the row, so the task is reported again after the next start.
    if (ledger) (void)delete_ledger_record(*ledger, r);
    host_->emit_worker_event(event::TaskFinished{r.task_id, r.kind, std::nullopt, "uncertain"});
  }
  // Reports the service could not be reached for go out again now that it answers.
  if (!outbox_->empty()) start_undelivered_delivery();
  scheduler_wake_.notify_one();
  publish_status_if_changed();
  return std::chrono::seconds(std::clamp<std::uint64_t>(welcome.heartbeat_s, 5, 300));
}

// ---- a rejected credential and the reports it kept back ----

void Worker::reject_credential(std::string_view rejected_token) {
  {
    auto g = lock_worker();
    if (!g->credential || g->credential_rejected) return;
    if (g->credential->token != rejected_token) return;
    g->credential_rejected = true;
    g->announced_kinds.clear();
    g->last_error = std::string(*link_end_status_text(LinkEndReason::unauthorized));
  }
  // The link drops its connection and, finding no usable credential, waits for a new one.
  config_generation_.bump();
  publish_status_if_changed();
}

void Worker::keep_undelivered_report(Sealed record, bool rejected) {
  // Kept in the outbox before the row is written: a welcome that finds the row must also find the
  // report to send, or it would wait for the next welcome.
  (void)outbox_->keep(record, rejected ? std::optional(OutboxState::waiting_credential) : std::nullopt);
  if (auto ledger = this->ledger()) {
    auto kept = upsert_ledger_record(*ledger, record);
    if (!kept) core::logger(kWorkerLogTarget)->warn("device ledger write failed: {}", kept.error());
  }
}

std::string reports_dropped_sentence(std::size_t count) {
  if (count == 1)
    return "The result of 1 device task had not reached the Quorval service and was discarded; the "
           "service may show that task as unfinished.";
  return "The results of " + std::to_string(count) +
         " device tasks had not reached the Quorval service and were discarded; the service may show "
         "those tasks as unfinished.";
}

std::size_t Worker::drop_undelivered_reports(std::string_view why) {
  auto dropped = outbox_->drop_all();
  auto ledger = this->ledger();
  for (const auto& entry : dropped) {
    if (ledger) (void)delete_ledger_record(*ledger, entry.record);
    log_lost_outcome(entry.record.task_id, why);
  }
  // Never silently: the user hears how many outcomes the service will not get from this computer.
  if (!dropped.empty()) {
    auto sentence = reports_dropped_sentence(dropped.size());
    host_->emit_worker_event(event::Notify{std::string(kReportsDroppedTitle), sentence, std::nullopt});
    host_->notify(Notice{std::string(kReportsDroppedTitle), std::move(sentence), std::nullopt});
  }
  return dropped.size();
}

asio::awaitable<void> Worker::deliver_before_sign_out(core::Duration limit) {
  if (outbox_->empty()) co_return;
  outbox_->due_now();
  // One pass over what is due, bounded: a service that stalls does not hold the sign-out.
  auto delivering = deliver_undelivered_reports();
  auto late = clock().sleep_for(limit);
  co_await (std::move(delivering) || std::move(late));
}

void Worker::start_undelivered_delivery() {
  auto self = weak_from_this().lock();
  if (!self) return;
  auto delivering = run_delivery(std::move(self));
  spawn_detached(std::move(delivering));
}

asio::awaitable<void> Worker::deliver_undelivered_reports() {
  std::shared_ptr<const Stored> credential;
  {
    auto g = lock_worker();
    if (!g->credential || g->credential_rejected) co_return;
    credential = std::make_shared<const Stored>(to_link_credential(*g->credential));
  }
  // Each entry taken is marked sending, so no report goes out twice at once.
  auto due = outbox_->take_due();
  auto ledger = this->ledger();
  for (std::size_t i = 0; i < due.size(); ++i) {
    const auto& entry = due[i];
    const auto& row = entry.record;
    auto body = core::parse_json(row.undelivered->body);
    ReportOutcome outcome{ReportEnd::refused, "its kept report could not be read"};
    if (body) {
      auto sending =
          send_task_report(*this, credential, row.task_id, row.undelivered->action, std::move(*body));
      outcome = co_await std::move(sending);
    } else {
      log_lost_outcome(row.task_id, outcome.reason);
    }
    if (outcome.end == ReportEnd::given_up) {
      outbox_->failed(entry.serial, outcome.reason);
      continue;
    }
    if (outcome.end == ReportEnd::credential_rejected) {
      // This one and those not tried yet wait for the next sign-in.
      outbox_->hold_for_credential();
      reject_credential(credential->token);
      co_return;
    }
    // Delivered, or known to be lost (a 403 or 404 has been logged by the report itself). Only this
    // entry goes: a newer report kept for the task meanwhile stays, and so does its row.
    if (outcome.end == ReportEnd::refused && !outcome.logged) log_lost_outcome(row.task_id, outcome.reason);
    // The row of this report's own lease: a later run of the task under a new lease keeps its row.
    const bool lost = outcome.end == ReportEnd::refused;
    if (outbox_->settled(entry.serial, lost) && ledger) (void)delete_ledger_record(*ledger, row);
  }
}

// ---- grants, consent, pause and stop ----

std::expected<FolderGrant, std::string> Worker::grant_folder(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(std::string(kFolderUnavailable));
  auto canonical = std::filesystem::canonical(absolute, ec);
  if (ec) return std::unexpected(std::string(kFolderUnavailable));
  bool is_dir = std::filesystem::is_directory(canonical, ec);
  if (ec || !is_dir) return std::unexpected(std::string(kFolderNotDirectory));
  // Linux has no USERPROFILE: the home folder is the one to refuse.
  auto home = home_folder();
  if (same_path(canonical, canonical.root_path()) || (home && same_path(canonical, *home))) {
    return std::unexpected(std::string(kFolderTooBroad));
  }
  FolderGrant granted;
  {
    auto g = lock_worker();
    auto& grants = g->settings.folder_grants;
    for (const auto& existing : grants) {
      if (same_path(existing.path, canonical)) return FolderGrant{existing.id, existing.name};
    }
    if (grants.size() >= kMaxFolderGrants) return std::unexpected(std::string(kFolderLimit));
    // Refused here rather than stored: a path that is not text would fail every later save.
    if (!core::is_valid_utf8(canonical.string())) return std::unexpected(std::string(kFolderPathNotText));
    auto name = canonical.has_filename() ? canonical.filename().string() : canonical.string();
    FolderGrantRecord record{"fg_" + core::random_alphanumeric(16), std::move(name), canonical.string()};
    // A grant is made only with the space to withdraw it later, full disk or not.
    if (auto reserved = g->revocations.reserve(); !reserved)
      return std::unexpected("The folder was not shared: there was no room to keep its withdrawal (" +
                             reserved.error() + ").");
    granted = {record.id, record.name};
    grants.push_back(std::move(record));
    // A grant that cannot be saved is not made: memory and file stay as they were.
    const auto not_saved_before = g->settings_not_saved;
    if (auto saved = save_worker_settings(*g); !saved) {
      grants.pop_back();
      g->settings_not_saved = not_saved_before;
      return std::unexpected("The folder was not shared: its grant could not be saved (" + saved.error() +
                             ").");
    }
    recompute_capabilities(*g);
  }
  publish_status_if_changed();
  return granted;
}

std::expected<WorkerStatus, std::string> Worker::revoke_folder(std::string_view grant_id) {
  std::optional<std::string> not_kept;
  {
    auto g = lock_worker();
    const auto removed = std::erase_if(g->settings.folder_grants,
                                       [&](const FolderGrantRecord& r) { return r.id == grant_id; });
    // The revocation holds in memory at once, whatever the disk does.
    auto saved = save_worker_settings(*g);
    if (!saved && removed > 0) {
      // The settings file lags behind (a full disk): the record set aside keeps the revocation, so a
      // restart before the next good save still refuses the folder.
      if (auto kept = g->revocations.record(grant_id); !kept) {
        core::logger(kWorkerLogTarget)->error("folder revocation not kept: {}", kept.error());
        not_kept = saved.error() + "; " + kept.error();
      }
    }
    recompute_capabilities(*g);
  }
  publish_status_if_changed();
  if (not_kept) return std::unexpected(std::move(*not_kept));
  return worker_status_snapshot();
}

core::OneshotReceiver<bool> Worker::ask_consent(const std::string& task_id) {
  auto [tx, rx] = core::oneshot<bool>();
  auto g = lock_worker();
  g->consent_waiters.insert_or_assign(task_id, std::move(tx));
  return std::move(rx);
}

std::expected<void, std::string> Worker::answer_consent(std::string_view task_id, bool allow) {
  std::optional<core::OneshotSender<bool>> sender;
  {
    auto g = lock_worker();
    auto node = g->consent_waiters.extract(std::string(task_id));
    if (node) sender.emplace(std::move(node.mapped()));
  }
  if (!sender) return std::unexpected(std::string(kNoConsentWaiter));
  if (!sender->send(allow)) return std::unexpected(std::string(kConsentWaiterGone));
  return {};
}

std::expected<void, std::string> Worker::set_paused(bool paused) {
  std::expected<void, std::string> saved;
  {
    auto g = lock_worker();
    g->paused = paused;
    if (!paused) g->draining = false;
    g->settings.paused = paused;
    // The pause holds at once, saved or not; the caller says when the file did not follow.
    saved = save_worker_settings(*g);
  }
  if (!paused) scheduler_wake_.notify_one();
  publish_status_if_changed();
  return saved;
}

void Worker::cancel_all_tasks(LeaseSignal reason) {
  std::vector<std::shared_ptr<TaskControl>> controls;
  std::vector<core::StatusValue> sessions;
  std::map<std::string, core::OneshotSender<bool>> waiters;
  {
    auto g = lock_worker();
    for (const auto& [id, e] : g->running) controls.push_back(e.control);
    for (const auto& [id, r] : g->relay_sessions) sessions.push_back(r.stop);
    waiters = std::exchange(g->consent_waiters, {});
  }
  for (const auto& c : controls) {
    core::watch_set_once(c->stop_state, static_cast<std::uint8_t>(reason));
    c->cancel_flag->store(true);
  }
  for (auto& s : sessions) core::watch_mark_stopped(s);
  for (auto& [id, w] : waiters) (void)w.send(false);  // a task that stopped waiting is fine
}

asio::awaitable<std::expected<void, std::string>> Worker::emergency_stop(std::string source) {
  auto stopping = stop_switch_->stop(stop_source_from_word(source).value_or(StopSource::desktop));
  co_return co_await std::move(stopping);
}

void Worker::halt_work(StopSource /*source*/) {
  {
    // Paused in memory only: the save may wait on the disk, and nothing may wait before the stop holds.
    auto g = lock_worker();
    g->paused = true;
    g->settings.paused = true;
  }
  cancel_all_tasks(LeaseSignal::stopped_by_user);
}

asio::awaitable<std::expected<void, std::string>> Worker::wind_down(StopSource source) {
  std::expected<void, std::string> saved;
  {
    auto g = lock_worker();
    // A resume that came in between is the user's newer word; its own command saved it.
    if (g->settings.paused) saved = save_worker_settings(*g);
  }
  publish_status_if_changed();
  auto stop_browser = host_->stop_browser_work();
  co_await std::move(stop_browser);
  const std::string word(stop_source_word(source));
  // The service asked for this stop itself; it is told only of the others.
  if (source != StopSource::server) push_client_frame(client::Event{"stop_all", word});
  host_->emit_worker_event(event::Stopped{word});
  publish_status_if_changed();
  if (saved) co_return saved;
  std::string sentence = std::string(kStoppedNotSaved) + saved.error();
  // Only the window's own stop has a caller to answer; the others are told here.
  if (source != StopSource::desktop) {
    host_->emit_worker_event(event::Notify{std::string(kStopNotSavedTitle), sentence, std::nullopt});
    host_->notify(Notice{std::string(kStopNotSavedTitle), sentence, std::nullopt});
  }
  co_return std::unexpected(std::move(sentence));
}

void Worker::spawn_wind_down(StopSource source) {
  auto self = weak_from_this().lock();
  if (!self) return;
  spawn_detached(run_wind_down(std::move(self), source));
}

asio::awaitable<void> Worker::apply_server_control(std::string action) {
  if (action == "pause") {
    if (auto saved = set_paused(true); !saved) report_unsaved_server_word("paused", saved.error());
  } else if (action == "resume") {
    if (auto saved = set_paused(false); !saved) report_unsaved_server_word("resumed", saved.error());
  } else if (action == "stop") {
    auto op = stop_switch_->stop(StopSource::server);
    (void)co_await std::move(op);
  }
}

void Worker::report_unsaved_server_word(std::string_view done, const std::string& reason) {
  std::string sentence = "Your Quorval account " + std::string(done) +
                         " device work on this computer, but this computer could not save that: " + reason;
  host_->emit_worker_event(event::Notify{std::string(kStopNotSavedTitle), sentence, std::nullopt});
  host_->notify(Notice{std::string(kStopNotSavedTitle), std::move(sentence), std::nullopt});
}

void Worker::ExtensionStopHook::operator()() const {
  auto worker = worker_.lock();
  if (!worker) return;
  worker->stop_switch().stop_now(StopSource::chrome);
}

std::size_t Worker::running_work_count() {
  auto g = lock_worker();
  return g->running.size() + g->relay_sessions.size();
}

asio::awaitable<void> Worker::drain(std::chrono::milliseconds limit) {
  auto op = drain_worker(limit);
  (void)co_await std::move(op);
}

asio::awaitable<bool> Worker::drain_worker(core::Duration limit) {
  {
    auto g = lock_worker();
    g->draining = true;
  }
  publish_status_if_changed();
  auto idle = wait_idle(limit);
  if (co_await std::move(idle)) co_return true;
  auto stop = stop_tasks_and_wait(LeaseSignal::shutdown, kStopWaitLimit);
  co_await std::move(stop);
  co_return false;
}

asio::awaitable<bool> Worker::wait_idle(core::Duration limit) {
  auto deadline = clock().now() + limit;
  auto is_idle = [this] {
    auto g = lock_worker();
    return g->running.empty() && g->relay_sessions.empty();
  };
  for (;;) {
    // Registered before the look, so work that ends in between still wakes the wait.
    auto waiter = task_finished_.register_waiter();
    if (is_idle()) co_return true;
    if (clock().now() >= deadline) co_return is_idle();
    auto woken = waiter.wait();
    auto elapsed = clock().sleep_until(deadline);
    co_await (std::move(woken) || std::move(elapsed));
  }
}

// ---- what the link needs ----

std::shared_ptr<const Stored> Worker::credential() {
  auto g = lock_worker();
  // A rejected credential is not offered to the link again; a new one has to be set.
  if (!g->credential || g->credential_rejected) return nullptr;
  return std::make_shared<const Stored>(to_link_credential(*g->credential));
}

bool Worker::background_mode() {
  auto g = lock_worker();
  return g->settings.preferences.background_mode;
}

HeartbeatCounts Worker::heartbeat_counts() {
  auto g = lock_worker();
  return {g->running.size() + g->relay_sessions.size(), g->announced_kinds.size(), g->paused};
}

void Worker::link_heartbeat() {
  if (!outbox_->any_due() || lock_worker()->credential_rejected) return;
  start_undelivered_delivery();
}

void Worker::set_connecting() {
  auto g = lock_worker();
  g->connecting = true;
  g->transport.reset();
}

asio::awaitable<void> Worker::stop_tasks_and_wait(LeaseSignal reason, core::Duration limit) {
  cancel_all_tasks(reason);
  // Work that takes longer is left to finish on its own.
  auto idle = wait_idle(limit);
  (void)co_await std::move(idle);
}

asio::awaitable<void> Worker::remove_device_credential(std::string message) {
  // The revocation path: a kept copy is only logged here, and deleted again at the next start.
  auto forgetting = forget_device_credential(std::move(message));
  (void)co_await std::move(forgetting);
}

asio::awaitable<std::expected<void, std::string>> Worker::sign_out_device() {
  auto forgetting = forget_device_credential({});
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten) co_return std::unexpected(std::string(kCredentialKept));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> Worker::forget_device_credential(std::string message) {
  // A start-up read still out when this runs is not used.
  credential_lifecycle_.changed();
  {
    auto g = lock_worker();
    g->credential.reset();
    g->credential_rejected = false;
    g->announced_kinds.clear();
    g->recovering.clear();
    g->connecting = false;
    g->transport.reset();
    // A sign-out clears the last error; a revocation shows why the computer was signed out.
    g->last_error = message.empty() ? std::nullopt : std::optional<std::string>(std::move(message));
  }
  // Also in the status the sign-out answers with, where the page shows it.
  if (const auto dropped = drop_undelivered_reports("signed out before the service took it"); dropped > 0) {
    auto sentence = reports_dropped_sentence(dropped);
    auto g = lock_worker();
    g->last_error = g->last_error ? *g->last_error + " " + sentence : std::move(sentence);
  }
  auto log = core::logger(kWorkerLogTarget);
  if (auto ledger = this->ledger()) {
    // On the blocking pool: another process may hold the ledger's file for as long as its busy limit.
    std::expected<void, std::string> cleared;
    if (config_.blocking) {
      auto job = core::run_blocking(*config_.blocking, [ledger] { return clear_ledger(*ledger); });
      auto done = co_await std::move(job);
      cleared = done ? std::move(*done) : std::unexpected(std::string("the clearing was interrupted"));
    } else {
      cleared = clear_ledger(*ledger);
    }
    if (!cleared) log->warn("device ledger could not be cleared: {}", cleared.error());
  }
  auto removing = remove_stored_credential(*this);
  auto removed = co_await std::move(removing);
  (void)queue_.take();
  config_generation_.bump();
  publish_status_if_changed();
  co_return removed;
}

}  // namespace quorval::worker
