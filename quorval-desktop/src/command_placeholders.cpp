// Answers of the commands whose areas are not part of this build yet. Each area that arrives
// defines its bodies in its own files and removes them from here.

#include "chrome/chrome_commands.h"
#include "chrome_extension/extension_commands.h"
#include "export_file.h"
#include "oauth.h"
#include "operator/operator_commands.h"
#include "tray.h"
#include "window_material.h"
#include "worker/worker_commands.h"

namespace quorval {


namespace tray {
// Stand-in until the tray's own rebuild arrives: the values are kept for the next menu build.
void update_tray_status(const shell::AppHandle& app, std::uint32_t running, std::uint8_t state) {
  auto tray = app->try_state<TrayState>();
  if (!tray) return;
  auto menu = tray->menu.lock();
  if (!menu) return;
  (*menu)->worker_state = state;
  (*menu)->running = running;
}
CommandResult set_tray_menu(const shell::AppHandle&, TrayMenuData) {
  return not_available_yet("set_tray_menu");
}
}  // namespace tray

namespace window_material {
CommandResult window_material(const shell::WindowHandle&, WindowMaterialState&) {
  return not_available_yet("window_material");
}
}  // namespace window_material

namespace chrome {
CommandResult chrome_status() {
  return not_available_yet("chrome_status");
}
boost::asio::awaitable<CommandResult> chrome_disconnect(ChromeState&, std::string) {
  co_return not_available_yet("chrome_disconnect");
}
boost::asio::awaitable<CommandResult> chrome_connect(ChromeState&, chrome_extension::ChromeExtensionState&,
                                                     ChromeTransportGate&, std::string, std::string,
                                                     std::string, std::string,
                                                     std::optional<std::vector<std::string>>,
                                                     std::optional<bool>) {
  co_return not_available_yet("chrome_connect");
}
}  // namespace chrome

namespace operator_::commands {
std::expected<std::string, std::string> operator_reconcile_attempt(const shell::AppHandle&, std::string,
                                                                   ReconciliationEvidence) {
  return std::unexpected(not_available_yet("operator_reconcile_attempt").error());
}
Task<CommandResult> operator_execute_text_intent(shell::AppHandle, OperatorState&, std::string, std::string,
                                                 std::string, Identifiers) {
  co_return not_available_yet("operator_execute_text_intent");
}
Task<CommandResult> operator_execute_proposal(shell::AppHandle, OperatorState&, OperatorGoal, UiSnapshot,
                                              ModelActionProposal, TraversalProgress, Identifiers,
                                              std::string, std::string, std::string, std::string) {
  co_return not_available_yet("operator_execute_proposal");
}
}  // namespace operator_::commands

namespace oauth {
std::expected<std::uint16_t, std::string> start(OauthState&, std::optional<std::string>) {
  return std::unexpected(not_available_yet("oauth_start").error());
}
boost::asio::awaitable<CommandResult> oauth_wait(OauthState&) {
  co_return not_available_yet("oauth_wait");
}
boost::asio::awaitable<CommandResult> oauth_wait_redirect(OauthState&) {
  co_return not_available_yet("oauth_wait_redirect");
}
boost::asio::awaitable<CommandResult> oauth_exchange(std::string, std::string, std::string, std::string,
                                                     std::string) {
  co_return not_available_yet("oauth_exchange");
}
}  // namespace oauth

namespace export_file {
boost::asio::awaitable<CommandResult> save_export_file(shell::AppHandle, std::string, std::string) {
  co_return not_available_yet("save_export_file");
}
}  // namespace export_file

namespace worker {
namespace {
// Until the worker exists the cell stays empty, and that answer is the final one.
CommandResult not_yet(WorkerState& state, std::string_view command) {
  if (!state.worker()) return std::unexpected(std::string(kWorkerStarting));
  return not_available_yet(command);
}
}  // namespace
Task<CommandResult> worker_set_preferences(WorkerState& s, PreferencesPatch) {
  co_return not_yet(s, "worker_set_preferences");
}
Task<CommandResult> worker_grant_folder(shell::AppHandle, WorkerState& s) {
  co_return not_yet(s, "worker_grant_folder");
}
Task<CommandResult> worker_revoke_folder(WorkerState& s, std::string) {
  co_return not_yet(s, "worker_revoke_folder");
}
Task<CommandResult> worker_operator_update(WorkerState& s, std::string, std::string) {
  co_return not_yet(s, "worker_operator_update");
}
}  // namespace worker

namespace chrome_extension {
Task<CommandResult> chrome_extension_status(AppHandle, ChromeExtensionState&) {
  co_return not_available_yet("chrome_extension_status");
}
Task<CommandResult> chrome_extension_setup(AppHandle, ChromeExtensionState&) {
  co_return not_available_yet("chrome_extension_setup");
}
Task<CommandResult> chrome_extension_open_settings(AppHandle, ChromeExtensionState&, std::optional<Strings>) {
  co_return not_available_yet("chrome_extension_open_settings");
}
Task<CommandResult> chrome_extension_connect(AppHandle, std::string, std::string, std::string, std::string,
                                             std::optional<Strings>, std::optional<bool>,
                                             std::optional<std::string>) {
  co_return not_available_yet("chrome_extension_connect");
}
Task<CommandResult> chrome_extension_disconnect(AppHandle, ChromeExtensionState&, std::string) {
  co_return not_available_yet("chrome_extension_disconnect");
}
Task<CommandResult> chrome_extension_preview(ChromeExtensionState&, std::string) {
  co_return not_available_yet("chrome_extension_preview");
}
Task<CommandResult> chrome_extension_record_start(AppHandle, ChromeExtensionState&, Strings,
                                                  std::optional<std::uint64_t>, std::optional<std::string>) {
  co_return not_available_yet("chrome_extension_record_start");
}
Task<CommandResult> chrome_extension_record_status(ChromeExtensionState&) {
  co_return not_available_yet("chrome_extension_record_status");
}
Task<CommandResult> chrome_extension_record_mark(ChromeExtensionState&, std::string,
                                                 std::optional<std::string>) {
  co_return not_available_yet("chrome_extension_record_mark");
}
Task<CommandResult> chrome_extension_record_stop(AppHandle, ChromeExtensionState&, bool) {
  co_return not_available_yet("chrome_extension_record_stop");
}
Task<CommandResult> chrome_extension_record_scrub(ChromeExtensionState&, Strings) {
  co_return not_available_yet("chrome_extension_record_scrub");
}
}  // namespace chrome_extension

}  // namespace quorval
