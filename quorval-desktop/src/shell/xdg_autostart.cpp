#include "shell/xdg_autostart.h"

#include <glib.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <system_error>

#include "core/private_file.h"

namespace quorval::shell {
namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;
// A desktop entry is a few lines; anything larger is not one we wrote.
constexpr std::size_t kEntryCap = 64 * 1024;

struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// A boolean key as the session reads it: a value that is no boolean counts as absent.
std::optional<bool> boolean_key(GKeyFile* file, const char* key) {
  GError* error = nullptr;
  gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  return value != FALSE;
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path autostart_dir, std::string identifier, std::string name,
                           std::filesystem::path exe, std::vector<std::string> args)
    : dir_(std::move(autostart_dir)),
      identifier_(std::move(identifier)),
      name_(std::move(name)),
      exe_(std::move(exe)),
      args_(std::move(args)) {}

std::filesystem::path XdgAutostart::entry_path() const {
  return dir_.empty() ? std::filesystem::path() : dir_ / (identifier_ + ".desktop");
}

// The Exec rules: an argument with reserved characters is quoted, '"', '`', '$' and '\' in it are
// escaped with a backslash and '%' doubled. The key file's own string escaping (a backslash written
// twice) is added when the value is stored.
std::string desktop_exec_quote(std::string_view arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == '.' ||
          c == '=')) {
      plain = false;
    }
  }
  if (plain) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string XdgAutostart::entry_text() const {
  std::string exec = desktop_exec_quote(exe_.string());
  for (const auto& a : args_) exec += " " + desktop_exec_quote(a);
  KeyFile file(g_key_file_new());
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_VERSION, "1.0");
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, name_.c_str());
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
  g_key_file_set_boolean(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
  std::string text(data, length);
  g_free(data);
  return text;
}

std::expected<void, std::string> XdgAutostart::enable() {
  if (dir_.empty()) return std::unexpected("the user's configuration folder is not known");
  // The folder is the session's, shared with other programs' entries: made private when missing,
  // otherwise left as it is (it must be this user's and no link).
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir_, ec))) {
    std::filesystem::create_directories(dir_.parent_path(), ec);
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("cannot create " + dir_.string() + ": " + std::generic_category().message(errno));
  }
  // Only this user's session reads the entry.
  auto written = core::replace_file(
      entry_path(), entry_text(),
      core::ReplaceRule{.mode = 0600, .links = core::LinkRule::refuse, .folder = core::FolderRule::own_folder});
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  if (dir_.empty()) return std::unexpected("the user's configuration folder is not known");
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);
  if (ec) return std::unexpected("cannot remove " + entry_path().string() + ": " + ec.message());
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  if (dir_.empty()) return false;
  auto text = core::read_state_file(entry_path(), kEntryCap, /*ours=*/false);
  if (!text) {
    using Kind = core::StateFileProblem::Kind;
    // An empty entry starts nothing; a link, a huge or unreadable file is not one we can vouch for.
    if (text.error().kind == Kind::empty) return false;
    return std::unexpected(text.error().message);
  }
  if (!*text) return false;
  // Read as the session reads it: an entry it would not start is off, whatever file is there.
  KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), (*text)->data(), (*text)->size(), G_KEY_FILE_NONE, nullptr))
    return false;
  if (!g_key_file_has_group(file.get(), kGroup)) return false;
  if (boolean_key(file.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN).value_or(false)) return false;
  if (!boolean_key(file.get(), "X-GNOME-Autostart-enabled").value_or(true)) return false;
  gchar* exec = g_key_file_get_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  const bool starts_something = exec && *exec;
  g_free(exec);
  return starts_something;
}

}  // namespace quorval::shell
