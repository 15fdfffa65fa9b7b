#include "shell/json_store.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quorval::shell {

JsonFileStore::JsonFileStore(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (auto v = core::parse_json(text.str()); v && v->is_object()) values_ = std::move(*v);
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
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  auto temp = file_;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return std::unexpected("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, file_, ec);
  if (ec) return std::unexpected("cannot replace " + file_.string() + ": " + ec.message());
  return {};
}

}  // namespace quorval::shell
