#pragma once

// Captures what loggers write, for tests ("nothing secret is logged", "exactly one error line").
// While a LogCapture lives, every line written by a matching target (at or above that target's level)
// is recorded as well as written as usual. Captures are independent and thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace quorval::core {

struct CapturedLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;  // the formatted message text, without time or level
};

class LogCapture {
 public:
  // Records lines of `target` and of its sub-targets ("a::b" also catches "a::b::c"); an empty
  // target records every logger.
  explicit LogCapture(std::string_view target = {});
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<CapturedLine> lines() const;
  // Whether any recorded message contains `text`.
  bool contains(std::string_view text) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorval::core
