#pragma once

// The tray icon: its menu model, creation at start-up and its event handlers.

#include <cstdint>
#include <expected>
#include <string>

#include "command_result.h"
#include "shell/app.h"
#include "tray_state.h"

namespace quorval::tray {

inline constexpr std::string_view kTrayId = "quorval-tray";
inline constexpr std::string_view kTrayTooltip = "Quorval Kiv";

// The menu model for a snapshot of the menu lock.
shell::MenuModel tray_menu_items(const TrayMenuSnapshot& snapshot);

// Creates the tray icon with its initial menu (empty lists, no worker status); an error stops start-up.
std::expected<void, std::string> create_tray_icon(const shell::AppHandle& app);

void on_tray_menu_event(const shell::AppHandle& app, const std::string& id);
void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);

// Ends the program, asking the user first while device work runs.
void confirm_quit(const shell::AppHandle& app);

// The device worker's running-task count and connection state (0 to 4, 255 unknown) for the menu.
void update_tray_status(const shell::AppHandle& app, std::uint32_t running, std::uint8_t state);

// Command body: stores the web interface's recent lists.
CommandResult set_tray_menu(const shell::AppHandle& app, TrayMenuData data);

}  // namespace quorval::tray
