// Answers of the commands whose areas are not part of this build yet. Each area that arrives
// defines its bodies in its own files and removes them from here.

#include "chrome/chrome_commands.h"
#include "chrome_extension/extension_commands.h"
#include "shell/app.h"

namespace quorval {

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

namespace chrome_extension {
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
}  // namespace chrome_extension

}  // namespace quorval
