#include "shell/xdg_autostart.h"

#include <cctype>
#include <fstream>
#include <system_error>

namespace quorval::shell {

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
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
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
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> XdgAutostart::enable() {
  if (dir_.empty()) return std::unexpected("the user's configuration folder is not known");
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected("cannot create " + dir_.string() + ": " + ec.message());
  auto temp = entry_path();
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << entry_text();
    if (!out.flush()) return std::unexpected("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, entry_path(), ec);
  if (ec) return std::unexpected("cannot write " + entry_path().string() + ": " + ec.message());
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
  std::error_code ec;
  bool exists = std::filesystem::exists(entry_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return exists;
}

}  // namespace quorval::shell
