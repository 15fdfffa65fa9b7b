#include "worker/worker_settings.h"

#include <cstring>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/private_file.h"

namespace quorval::worker {
namespace {

// One string as JSON text, or nothing when it is not valid UTF-8.
std::optional<std::string> json_quoted(std::string_view s) {
  core::JsonWriter w;
  w.string(s);
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

const char* word(bool b) {
  return b ? "true" : "false";
}

}  // namespace

void apply_preferences_patch(Preferences& p, const PreferencesPatch& patch) {
  if (patch.background_mode) p.background_mode = *patch.background_mode;
  if (patch.autostart) p.autostart = *patch.autostart;
  if (patch.notifications) p.notifications = *patch.notifications;
  if (patch.notification_details) p.notification_details = *patch.notification_details;
  if (patch.keep_awake) p.keep_awake = *patch.keep_awake;
}

Settings load_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto log = core::logger(kSettingsLogTarget);
  auto read = core::read_state_file(*path);
  if (!read) {
    // Too large or empty: kept aside, so that the next save does not destroy what may be the user's.
    const auto kind = read.error().kind;
    if (kind == core::StateFileProblem::Kind::too_large || kind == core::StateFileProblem::Kind::empty) {
      auto aside = core::keep_state_file_aside(*path);
      log->warn("device worker settings were unreadable; using defaults ({}; kept as {})", read.error().message,
                aside ? aside->string() : aside.error());
    } else {
      log->warn("device worker settings unavailable: {}", read.error().message);
    }
    return {};
  }
  if (!*read) return {};
  // Repeated keys are kept so that a key given twice refuses the file.
  auto settings =
      core::read_json_text<Settings>(**read, {.keys = core::JsonKeys::ordered_with_repeats, .max_depth = 128});
  if (!settings) {
    // Moved aside rather than overwritten by the next save: the user's file is not destroyed.
    auto aside = core::keep_state_file_aside(*path);
    log->warn("device worker settings were unreadable; using defaults (kept as {})",
              aside ? aside->string() : aside.error());
    return {};
  }
  return std::move(*settings);
}

std::expected<std::string, std::string> settings_file_text(const Settings& s) {
  const auto& p = s.preferences;
  std::string out = "{\n  \"preferences\": {\n";
  out += std::string("    \"background_mode\": ") + word(p.background_mode) + ",\n";
  out += std::string("    \"autostart\": ") + word(p.autostart) + ",\n";
  out += std::string("    \"notifications\": ") + word(p.notifications) + ",\n";
  out += std::string("    \"notification_details\": ") + word(p.notification_details) + ",\n";
  out += std::string("    \"keep_awake\": ") + word(p.keep_awake) + "\n  },\n";
  if (s.folder_grants.empty()) {
    out += "  \"folder_grants\": [],\n";
  } else {
    out += "  \"folder_grants\": [\n";
    for (std::size_t i = 0; i < s.folder_grants.size(); ++i) {
      const auto& g = s.folder_grants[i];
      auto id = json_quoted(g.id), name = json_quoted(g.name), path = json_quoted(g.path);
      if (!id || !name || !path) return std::unexpected("Could not save device settings");
      out += "    {\n      \"id\": " + *id + ",\n      \"name\": " + *name + ",\n      \"path\": " + *path +
             "\n    }";
      out += i + 1 < s.folder_grants.size() ? ",\n" : "\n";
    }
    out += "  ],\n";
  }
  out += std::string("  \"paused\": ") + word(s.paused);
  if (s.credential_removal_pending) out += ",\n  \"credential_removal_pending\": true";
  out += "\n}";
  return out;
}

std::expected<void, std::string> save_settings(const std::optional<std::filesystem::path>& path,
                                               const Settings& settings) {
  if (!path) return {};
  auto text = settings_file_text(settings);
  if (!text) return std::unexpected(text.error());
  if (path->parent_path().empty() || !path->has_filename()) return std::unexpected("Invalid settings path");
  auto written = core::replace_file(*path, *text, core::ReplaceRule{});
  if (written) return {};
  // Each stage has its sentence; the system's reason follows it (a full disk, a read-only folder).
  using Stage = core::ReplaceFailure::Stage;
  const char* sentence = "Cannot save device settings";
  switch (written.error().stage) {
    case Stage::folder:
      sentence = "Cannot create the settings directory";
      break;
    case Stage::create:
      sentence = "Cannot save device settings";
      break;
    case Stage::write:
      sentence = "Cannot write device settings";
      break;
    case Stage::replace:
      sentence = "Cannot replace device settings";
      break;
  }
  const int error = written.error().error;
  return std::unexpected(std::string(sentence) + (error ? " (" + std::string(std::strerror(error)) + ")" : ""));
}

}  // namespace quorval::worker
