#include "shell/json_store.h"

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/private_file.h"

namespace quorval::shell {
namespace {
const std::string kStoreLogTarget = "quorval_desktop_lib::shell::store";
}  // namespace

JsonFileStore::JsonFileStore(std::filesystem::path file) : file_(std::move(file)) {
  auto text = core::load_state_text(file_, "key-value store", kStoreLogTarget);
  if (!text) return;
  if (auto v = core::parse_json(*text); v && v->is_object()) {
    values_ = std::move(*v);
    return;
  }
  core::set_aside_unparsable_state(file_, "key-value store", kStoreLogTarget);
}

std::optional<core::JsonValue> JsonFileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (const auto* v = values_.find(key)) return *v;
  return std::nullopt;
}

void JsonFileStore::set(std::string key, core::JsonValue value) {
  std::lock_guard lock(mutex_);
  values_.set(std::move(key), std::move(value));
}

bool JsonFileStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto& members = values_.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key == key) {
      members.erase(it);
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> JsonFileStore::save() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    auto written = core::write_json(values_);
    if (!written) return std::unexpected(written.error().message);
    text = std::move(*written);
  }
  return core::write_state_file(file_, text);
}

}  // namespace quorval::shell
