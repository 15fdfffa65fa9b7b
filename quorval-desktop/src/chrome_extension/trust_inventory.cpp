#include "chrome_extension/trust_inventory.h"

#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "config/extension_trust_inventory.h"
#include "core/crypto.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quorval::chrome_extension {

namespace fs = std::filesystem;

std::string_view extension_trust_inventory() {
  return config::extension_trust_inventory_text();
}

bool trust_inventory_lists_files(std::string_view inventory_text) {
  auto inventory = core::parse_json(inventory_text);
  if (!inventory || !inventory->is_object()) return false;
  const auto* files = inventory->find("files");
  return files && files->is_object() && !files->members().empty();
}

namespace {

std::expected<std::string, std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("Cannot read " + path.string());
  return bytes;
}

}  // namespace

std::expected<std::string, std::string> make_trust_inventory(const fs::path& folder) {
  auto manifest_text = read_all(folder / "manifest.json");
  if (!manifest_text) return std::unexpected(manifest_text.error());
  auto manifest = core::parse_json(*manifest_text);
  if (!manifest || !manifest->is_object())
    return std::unexpected("The release manifest is not a JSON object");
  core::JsonValue kept = core::JsonValue::object();
  for (const auto& m : manifest->members()) {
    if (m.key != "key" && m.key != "update_url") kept.set(m.key, m.value);
  }

  std::map<std::string, std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected("Cannot list " + folder.string());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("Cannot list " + folder.string());
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected("Cannot read " + it->path().string());
    if (fs::is_symlink(status)) return std::unexpected("The release holds a link: " + it->path().string());
    if (!fs::is_regular_file(status)) continue;
    auto relative = it->path().lexically_relative(folder).generic_string();
    if (relative == "manifest.json") continue;
    auto bytes = read_all(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    files[relative] = core::sha256_hex(*bytes);
  }

  core::JsonWriter w;
  w.begin_object();
  w.key("protocol");
  w.unsigned_integer(1);
  w.key("manifest");
  w.value(kept);
  w.key("files");
  w.begin_object();
  for (const auto& [path, digest] : files) {
    w.key(path);
    w.string(digest);
  }
  w.end_object();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return std::unexpected("The release holds a name that is not UTF-8");
  return *text;
}

}  // namespace quorval::chrome_extension
