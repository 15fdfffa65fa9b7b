#pragma once

// The key-value store: one JSON object in a file, loaded when opened and written by save().
// Thread-safe: the values are guarded by `mutex_`.

#include <filesystem>
#include <mutex>

#include "shell/app.h"

namespace quorval::shell {

class JsonFileStore final : public KeyValueStore {
 public:
  // Loads `file` when it exists. A link starts empty and is left alone; a file that is too large,
  // empty or unparsable is kept aside (see core/private_file.h) and the store starts empty.
  explicit JsonFileStore(std::filesystem::path file);
  std::optional<core::JsonValue> get(std::string_view key) override;
  void set(std::string key, core::JsonValue value) override;
  bool remove(std::string_view key) override;
  std::expected<void, std::string> save() override;

 private:
  const std::filesystem::path file_;
  std::mutex mutex_;
  core::JsonValue values_ = core::JsonValue::object();  // guarded by mutex_
};

}  // namespace quorval::shell
