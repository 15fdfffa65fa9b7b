#pragma once

// The device worker's settings file `device-worker.json`: the user's preferences, the granted
// folders and the stored pause flag. Read once when the worker is built (never failing: any problem
// gives the defaults), written whole after every change through a temporary file that is synced and
// then renamed over the old one, so a failed save never leaves a half-written file.
//
// Plain functions without state; the worker serialises its saves under its own lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_record.h"

namespace quorval::worker {

struct Preferences {
  bool background_mode = true;
  bool autostart = false;
  bool notifications = true;
  bool notification_details = false;
  bool keep_awake = true;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

struct FolderGrantRecord {
  std::string id;
  std::string name;
  std::string path;
  friend bool operator==(const FolderGrantRecord&, const FolderGrantRecord&) = default;
};

struct Settings {
  Preferences preferences;
  std::vector<FolderGrantRecord> folder_grants;
  bool paused = false;
  // A sign-out could not delete the device credential from the OS store: the next start deletes it
  // before anything reads it. Written to the file only while set.
  bool credential_removal_pending = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The argument of the preferences command: a missing or null key leaves that preference unchanged.
struct PreferencesPatch {
  std::optional<bool> background_mode;
  std::optional<bool> autostart;
  std::optional<bool> notifications;
  std::optional<bool> notification_details;
  std::optional<bool> keep_awake;
  friend bool operator==(const PreferencesPatch&, const PreferencesPatch&) = default;
};

inline auto describe_json(std::type_identity<Preferences>) {
  using namespace core;
  using P = Preferences;
  return json_record<P>("Preferences", defaulted_field("background_mode", &P::background_mode, true),
                        defaulted_field("autostart", &P::autostart, false),
                        defaulted_field("notifications", &P::notifications, true),
                        defaulted_field("notification_details", &P::notification_details, false),
                        defaulted_field("keep_awake", &P::keep_awake, true));
}

inline auto describe_json(std::type_identity<FolderGrantRecord>) {
  using namespace core;
  using G = FolderGrantRecord;
  return json_record<G>("FolderGrantRecord", required_field("id", &G::id), required_field("name", &G::name),
                        required_field("path", &G::path));
}

inline auto describe_json(std::type_identity<Settings>) {
  using namespace core;
  using S = Settings;
  return json_record<S>("Settings", defaulted_field("preferences", &S::preferences, Preferences{}),
                        defaulted_field("folder_grants", &S::folder_grants),
                        defaulted_field("paused", &S::paused, false),
                        defaulted_field("credential_removal_pending", &S::credential_removal_pending, false));
}

inline auto describe_json(std::type_identity<PreferencesPatch>) {
  using namespace core;
  using P = PreferencesPatch;
  return json_record<P>("PreferencesPatch", optional_field("background_mode", &P::background_mode),
                        optional_field("autostart", &P::autostart),
                        optional_field("notifications", &P::notifications),
                        optional_field("notification_details", &P::notification_details),
                        optional_field("keep_awake", &P::keep_awake));
}

inline constexpr char kSettingsLogTarget[] = "quorval_desktop_lib::worker::settings";

// Applies every preference the patch gives.
void apply_preferences_patch(Preferences& preferences, const PreferencesPatch& patch);

// Reads the file; no path, a missing file or any problem give the defaults (problems other than a
// missing file are logged).
Settings load_settings(const std::optional<std::filesystem::path>& path);

// The file's text: pretty-printed, two spaces, keys in declared order, no final newline. Fails only
// for text that is not valid UTF-8.
std::expected<std::string, std::string> settings_file_text(const Settings& settings);

// Writes the file safely. No path: nothing is written and it succeeds. The error is one sentence.
std::expected<void, std::string> save_settings(const std::optional<std::filesystem::path>& path,
                                               const Settings& settings);

}  // namespace quorval::worker
