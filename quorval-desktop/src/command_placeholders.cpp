// Answers of the commands whose areas are not part of this build yet. Each area that arrives
// defines its bodies in its own files and removes them from here.

#include "chrome_extension/extension_commands.h"
#include "shell/app.h"

namespace quorval {

namespace chrome_extension {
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
