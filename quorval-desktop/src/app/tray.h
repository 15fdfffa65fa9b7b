#pragma once

// The tray icon: its menu model, creation at start-up, its event handlers, and the throttled rebuild
// that the web interface's lists and the worker's status both ask for.
// Log target: quorval_desktop_lib::worker::tray.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/tray_state.h"
#include "core/command_result.h"
#include "shell/app.h"

namespace quorval::app::tray {

inline constexpr std::string_view kTrayId = "quorval-tray";
inline constexpr std::string_view kTrayTooltip = "Quorval Kiv";
inline constexpr std::string_view kNavigateEvent = "tray://navigate";
inline constexpr std::chrono::seconds kRebuildInterval{1};

// The menu model for a snapshot of the menu lock.
shell::MenuModel tray_menu_items(const TrayMenuSnapshot& snapshot);

// Creates the tray icon with its initial menu (empty lists, no worker status); an error stops start-up.
std::expected<void, std::string> create_tray_icon(const shell::AppHandle& app);

void on_tray_menu_event(const shell::AppHandle& app, const std::string& id);
void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);

// Ends the program, asking the user first while device work runs, a consultation is being recorded
// or a note has unsaved edits. The page is asked what it holds ("app://quit-check" with the question's
// number, answered by `answer_quit_check`); a page that does not answer within kQuitCheckLimit is
// taken as one that may hold something, and the program's own dialog asks.
void confirm_quit(const shell::AppHandle& app);

inline constexpr std::string_view kQuitCheckEvent = "app://quit-check";
inline constexpr std::chrono::seconds kQuitCheckLimit{3};
inline constexpr std::string_view kQuitUnsavedText =
    "A note has changes that are not saved yet; quitting loses them.";
inline constexpr std::string_view kQuitUnansweredText =
    "The window did not answer, so Quorval cannot tell whether a consultation is being recorded or a note "
    "is unsaved.";

// Command body: the main window's answer to the quit question it was sent; an answer to an older
// question, or from another window, is ignored.
core::CommandResult answer_quit_check(const shell::AppHandle& app, const shell::WindowHandle& window,
                                      QuitCheckAnswer answer);

inline constexpr std::string_view kHiddenTitle = "Quorval Kiv is still running";
inline constexpr std::string_view kHiddenBody =
    "It keeps working in the tray. Open it from the tray icon, or quit it there or with Ctrl+Q.";
// The first time the main window closes into the tray in this run, a notification says where it went.
void say_hidden_to_tray_once(const shell::AppHandle& app);

// Command body: stores the web interface's recent lists; a rebuild only when they changed.
core::CommandResult set_tray_menu(const shell::AppHandle& app, TrayMenuData data);

// Called by the worker's status publication after each "worker://status": the number of running
// tasks and the status's state byte, or none when the status has no device id.
void update_tray_status(const shell::AppHandle& app, std::uint32_t running,
                        std::optional<std::uint8_t> state);

// A rebuild now, or one delayed so that rebuilds stay a second apart; requests while one is pending
// are merged into it.
void schedule_tray_refresh(const shell::AppHandle& app);

// Rebuilds the menu from the data stored at this moment and sets it on the tray icon.
void refresh_tray_menu(const shell::AppHandle& app);

}  // namespace quorval::app::tray
