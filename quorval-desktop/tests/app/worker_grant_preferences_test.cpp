// The grant, consent-answer and preferences commands of the device worker through the dispatcher of
// the real start-up on the headless shell, with real folders, links, the settings file and the XDG
// autostart entry.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "spine_fixture.h"
#include "worker/device_notifications.h"
#include "worker/worker.h"
#include "worker/worker_state.h"

namespace quorval::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Answer = shell::headless::RecordedReply::Answer;

// What the program's own host does for these commands: launch at login through the shell's
// autostart and notifications through the shell. Holds the app weakly: the app holds the worker.
class ShellHost final : public worker::WorkerHost {
 public:
  explicit ShellHost(std::weak_ptr<shell::App> app) : app_(std::move(app)) {}
  void publish_status(const worker::WorkerStatus&) override {}
  void emit_worker_event(const worker::WorkerEvent&) override {}
  void notify(const worker::Notice& notice) override {
    if (auto app = app_.lock()) worker::show_device_notification(app, notice);
  }
  boost::asio::awaitable<worker::ProbeResult> probe_extension() override { co_return worker::ProbeResult{}; }
  boost::asio::awaitable<void> run_browser_task(std::shared_ptr<worker::Worker>,
                                                worker::AttachExtension) override {
    co_return;
  }
  boost::asio::awaitable<std::expected<core::JsonValue, worker::TaskError>> run_device_task(
      worker::DeviceTask, std::shared_ptr<worker::TaskContext>) override {
    co_return core::JsonValue{};
  }
  boost::asio::awaitable<void> stop_browser_work() override { co_return; }
  void set_keep_awake(bool) override {}
  std::expected<void, std::string> launch_at_login(bool enabled) override {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the application has ended"));
    return enabled ? app->autostart().enable() : app->autostart().disable();
  }
  std::shared_ptr<worker::DeviceLedger> open_ledger() override { return nullptr; }

 private:
  std::weak_ptr<shell::App> app_;
};

// HOME pointed at a folder of the test for as long as it runs, set before the program starts.
class HomeFolder {
 public:
  explicit HomeFolder(fs::path home) : home_(std::move(home)) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~HomeFolder() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const fs::path& path() const { return home_; }

 private:
  fs::path home_;
  std::optional<std::string> saved_;
};

class WorkerCommands : public ::testing::Test {
 protected:
  WorkerCommands() : home_(dir_.path() / "home"), run_({{}, {}, dir_.path()}) {}

  fs::path home_dir() const { return home_.path(); }
  fs::path settings_file() { return run_.app().paths().data_dir / "device-worker.json"; }

  // The worker in WorkerState: the one the start-up built, or one built here on the program's folders.
  std::shared_ptr<worker::Worker> worker() {
    auto state = run_.app().try_state<worker::WorkerState>();
    if (!state->worker()) {
      worker::WorkerConfig config;
      config.settings_path = settings_file();
      config.blocking = &run_.app().runtime().blocking();
      fs::create_directories(settings_file().parent_path());
      auto w = worker::Worker::new_worker(std::make_shared<ShellHost>(run_.handle()), std::move(config));
      (void)state->cell.set(w);
    }
    return std::dynamic_pointer_cast<worker::Worker>(state->worker());
  }

  Answer call(const std::string& name, std::string_view args = "{}") {
    auto body = core::parse_json(args);
    EXPECT_TRUE(body.has_value()) << args;
    auto a = run_.app()
                 .act_invoke("main", name, body.value_or(core::JsonValue::object()))
                 ->wait(std::chrono::seconds(10));
    EXPECT_TRUE(a.has_value()) << name << " was not answered";
    return a.value_or(Answer{});
  }
  Answer grant(const fs::path& picked) {
    run_.app().script_dialog(std::optional<std::string>(picked.string()));
    return call("worker_grant_folder");
  }
  static json value(const Answer& a) { return json::parse(a.json); }
  static std::string error(const Answer& a) {
    auto j = value(a);
    return j.is_string() ? j.get<std::string>() : "(not an error: " + a.json + ")";
  }
  json saved_settings() {
    std::ifstream in(settings_file());
    if (!in) return json();
    return json::parse(in);
  }

  TempDir dir_;
  HomeFolder home_;
  RunningApp run_;
};

TEST_F(WorkerCommands, TheConsentDecisionWordIsCheckedBeforeEverythingElse) {
  ASSERT_TRUE(run_.wait_ready());
  for (std::string word : {"Allow", "deny ", "yes", ""}) {
    auto a = call("worker_operator_update", json{{"taskId", "t"}, {"decision", word}}.dump());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(error(a), "The decision must be \"allow\" or \"deny\".") << word;
  }
  auto w = worker();
  auto unknown = call("worker_operator_update", R"({"taskId":"t","decision":"allow"})");
  EXPECT_EQ(error(unknown), "No bot is waiting for this answer any more.");
  auto rx = w->ask_consent("t");
  auto ok = call("worker_operator_update", R"({"taskId":"t","decision":"deny"})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "null");
  EXPECT_EQ(rx.try_receive().value(), false);
  { auto gone = w->ask_consent("u"); }
  EXPECT_EQ(error(call("worker_operator_update", R"({"taskId":"u","decision":"allow"})")),
            "The bot stopped waiting for this answer.");
}

TEST_F(WorkerCommands, GrantingAPickedFolderKeepsOneGrantPerRealFolder) {
  ASSERT_TRUE(run_.wait_ready());
  auto w = worker();
  fs::create_directories(dir_.path() / "Letters");
  fs::create_directory_symlink(dir_.path() / "Letters", dir_.path() / "link-to-letters");
  auto first = grant(dir_.path() / "Letters");
  ASSERT_TRUE(first.ok) << first.json;
  auto g = value(first);
  EXPECT_EQ(g["name"], "Letters");
  EXPECT_EQ(g["id"].get<std::string>().substr(0, 3), "fg_");
  EXPECT_EQ(g["id"].get<std::string>().size(), 19u);
  // The same folder through a link, and through a path with "." and "..", is the same grant.
  EXPECT_EQ(value(grant(dir_.path() / "link-to-letters")), g);
  EXPECT_EQ(value(grant(dir_.path() / "Letters" / "." / ".." / "Letters")), g);
  EXPECT_EQ(w->lock_worker()->settings.folder_grants.size(), 1u);
  EXPECT_EQ(saved_settings()["folder_grants"][0]["path"], fs::canonical(dir_.path() / "Letters").string());
  auto requests = run_.app().dialog_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().kind, "pick_folder");
  EXPECT_EQ(requests.back().title, "Choose a folder Quorval's bots may read");

  auto revoked = call("worker_revoke_folder", json{{"grantId", g["id"]}}.dump());
  ASSERT_TRUE(revoked.ok) << revoked.json;
  EXPECT_EQ(value(revoked)["folder_grants"], json::array());
  auto again = call("worker_revoke_folder", json{{"grantId", g["id"]}}.dump());
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(value(again), value(revoked));
}

TEST_F(WorkerCommands, ThePickerRefusesFilesMissingPathsRootAndHome) {
  ASSERT_TRUE(run_.wait_ready());
  (void)worker();
  std::ofstream(dir_.path() / "file.pdf") << "x";
  fs::create_directories(home_dir() / "Documents");
  const std::string broad = "Choose a specific folder rather than a whole drive or your home folder.";
  EXPECT_EQ(error(grant(dir_.path() / "file.pdf")), "Choose a folder, not a file.");
  EXPECT_EQ(error(grant(dir_.path() / "nowhere")), "That folder is not available.");
  EXPECT_EQ(error(grant("/")), broad);
  EXPECT_EQ(error(grant(home_dir())), broad);
  EXPECT_EQ(error(grant(home_dir() / "Documents" / "..")), broad);
  EXPECT_TRUE(grant(home_dir() / "Documents").ok);

  run_.app().script_dialog(std::optional<std::string>());
  auto cancelled = call("worker_grant_folder");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
  run_.app().script_dialog(std::unexpected(std::string("no portal")));
  EXPECT_EQ(error(call("worker_grant_folder")), "The folder picker closed unexpectedly.");
}

TEST_F(WorkerCommands, AtMostTwentyFoldersAreGranted) {
  ASSERT_TRUE(run_.wait_ready());
  auto w = worker();
  std::vector<json> grants;
  for (int i = 0; i < 20; ++i) {
    auto folder = dir_.path() / "many" / std::to_string(i);
    fs::create_directories(folder);
    auto a = grant(folder);
    ASSERT_TRUE(a.ok) << a.json;
    grants.push_back(value(a));
  }
  fs::create_directories(dir_.path() / "many" / "twenty-first");
  EXPECT_EQ(error(grant(dir_.path() / "many" / "twenty-first")), "Remove a folder before adding another.");
  EXPECT_EQ(value(grant(dir_.path() / "many" / "7")), grants[7]);
  EXPECT_EQ(w->lock_worker()->settings.folder_grants.size(), 20u);
}

TEST_F(WorkerCommands, PreferencesArriveAsAnObjectOrAsAnArrayOfFive) {
  ASSERT_TRUE(run_.wait_ready());
  auto w = worker();
  auto generation = w->worker_generation().current();
  auto a = call(
      "worker_set_preferences",
      R"({"preferences":{"notifications":false,"keep_awake":null,"unknown":1,"background_mode":false}})");
  ASSERT_TRUE(a.ok) << a.json;
  auto prefs = value(a)["preferences"];
  EXPECT_EQ(prefs, json::parse(R"({"background_mode":false,"autostart":false,"notifications":false,)"
                               R"("notification_details":false,"keep_awake":true})"));
  EXPECT_EQ(saved_settings()["preferences"], prefs);
  EXPECT_EQ(w->worker_generation().current(), generation + 1);

  // The same change again bumps nothing; the array form sets only what it gives.
  auto b = call("worker_set_preferences", R"({"preferences":[false,null,null,true,null]})");
  ASSERT_TRUE(b.ok) << b.json;
  EXPECT_EQ(value(b)["preferences"]["notification_details"], true);
  EXPECT_EQ(value(b)["preferences"]["notifications"], false);
  EXPECT_EQ(w->worker_generation().current(), generation + 1);
  EXPECT_EQ(saved_settings()["preferences"]["notification_details"], true);

  for (std::string bad : {R"({"preferences":[null,null,null,null]})",
                          R"({"preferences":{"notifications":"no"}})", R"({"preferences":"all"})", "{}"}) {
    auto refused = call("worker_set_preferences", bad);
    EXPECT_FALSE(refused.ok) << bad;
  }
  EXPECT_EQ(w->lock_worker()->settings.preferences.notifications, false);
  EXPECT_EQ(saved_settings()["preferences"]["notifications"], false);
}

TEST_F(WorkerCommands, ALaunchAtLoginFailureChangesNoPreferenceAtAll) {
  ASSERT_TRUE(run_.wait_ready());
  auto w = worker();
  ASSERT_TRUE(call("worker_set_preferences", R"({"preferences":{}})").ok);  // the file as it stands
  const auto before = saved_settings();
  const auto prefs_before = w->lock_worker()->settings.preferences;
  const auto generation = w->worker_generation().current();
  // A plain file where the autostart folder belongs: the entry cannot be written.
  const auto autostart_dir = run_.app().paths().config_dir.parent_path() / "autostart";
  std::ofstream(autostart_dir) << "in the way";
  auto a = call("worker_set_preferences",
                R"({"preferences":{"autostart":true,"notifications":false,"background_mode":false}})");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error(a).rfind("Could not change launch at login: ", 0), 0u) << error(a);
  // Nothing of the patch is left behind: not in the worker, not in the file, not on the link.
  EXPECT_EQ(w->lock_worker()->settings.preferences, prefs_before);
  EXPECT_EQ(saved_settings(), before);
  EXPECT_EQ(w->worker_generation().current(), generation);
  EXPECT_EQ(value(call("worker_status"))["preferences"]["notifications"], true);

  fs::remove(autostart_dir);
  auto b = call("worker_set_preferences",
                R"({"preferences":{"autostart":true,"notifications":false,"background_mode":false}})");
  ASSERT_TRUE(b.ok) << b.json;
  EXPECT_EQ(value(b)["preferences"]["autostart"], true);
  EXPECT_EQ(saved_settings()["preferences"]["autostart"], true);
  EXPECT_EQ(saved_settings()["preferences"]["notifications"], false);
  EXPECT_EQ(saved_settings()["preferences"]["background_mode"], false);
  EXPECT_EQ(w->worker_generation().current(), generation + 1);
  EXPECT_TRUE(run_.app().autostart().is_enabled().value_or(false));
  auto c = call("worker_set_preferences", R"({"preferences":{"autostart":false}})");
  ASSERT_TRUE(c.ok) << c.json;
  EXPECT_FALSE(run_.app().autostart().is_enabled().value_or(true));
}

TEST_F(WorkerCommands, ADeviceNotificationWaitsWhileTheMainWindowHasTheFocus) {
  ASSERT_TRUE(run_.wait_ready());
  auto app = run_.handle();
  auto main = app->get_window("main");
  ASSERT_TRUE(main);
  const auto before = app->notifications().size();
  worker::show_device_notification(app, worker::consent_notification());
  ASSERT_EQ(app->notifications().size(), before + 1);
  EXPECT_EQ(app->notifications().back(),
            (std::pair<std::string, std::string>{
                "A bot is waiting for your OK",
                "Open Quorval to allow or decline it using an app on this computer."}));
  ASSERT_TRUE(main->set_focus().has_value());
  worker::show_device_notification(app, worker::consent_notification());
  EXPECT_EQ(app->notifications().size(), before + 1);
}

}  // namespace
}  // namespace quorval::testing
