#pragma once

// Starting the browser on a page of the extension. The browser is started from an argument vector,
// never through a shell, is not our child once it runs, and is not waited for.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chrome_extension/chrome_paths.h"
#include "chrome_extension/discovery_result.h"

namespace quorval::chrome_extension {

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  // Starts `program` with `args`; success once the program is running (its exec succeeded), or the
  // system's reason. Blocks briefly: call it on the blocking pool.
  virtual std::expected<void, std::string> launch(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) = 0;
};

// Linux: the program runs detached from us (its parent exits at once, so it is never our zombie),
// with standard output and error on /dev/null, standard input inherited, the default signal
// dispositions and none of our other descriptors.
class DetachedBrowserLauncher final : public BrowserLauncher {
 public:
  std::expected<void, std::string> launch(const std::filesystem::path& program,
                                          const std::vector<std::string>& args) override;
};

// The program names of each browser, tried in this order in each folder.
std::vector<std::string> browser_program_names(ChromeBrowser browser);


}  // namespace quorval::chrome_extension
