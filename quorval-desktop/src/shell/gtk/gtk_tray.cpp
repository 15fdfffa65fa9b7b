// The tray icon through the Ayatana application indicator (StatusNotifierItem): its menu and its
// tooltip. The icon is our own image, written as a PNG into a private folder the indicator reads.

#include <libayatana-appindicator/app-indicator.h>
#include "config/icon.h"
#include "core/logging.h"
#include "core/private_file.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/private_runtime.h"

namespace quorval::shell::gtk {
namespace {

auto tray_log() {
  return core::logger("quorval_desktop_lib::shell::gtk");
}

// The default window icon as PNG bytes.
std::string default_icon_png() {
  auto icon = config::default_window_icon();
  if (icon.width == 0 || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4) return {};
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) png.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

class IndicatorTray final : public GtkTray {
 public:
  IndicatorTray(GtkApp& app, TrayConfig config) : app_(app), config_(std::move(config)) {}

  const std::string& id() const override { return config_.id; }

  std::expected<void, std::string> set_menu(MenuModel menu) override {
    auto self = std::static_pointer_cast<IndicatorTray>(shared_from_this_tray());
    app_.post_main([self, menu = std::move(menu)]() mutable { self->build_menu(menu); });
    return {};
  }

  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    auto self = std::static_pointer_cast<IndicatorTray>(shared_from_this_tray());
    app_.post_main([self, tooltip = std::move(tooltip)] {
      if (self->indicator_ != nullptr) app_indicator_set_title(self->indicator_, tooltip.c_str());
    });
    return {};
  }

  ~IndicatorTray() override { remove_run_folder(); }

  void destroy() override {
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(menu_));
      g_object_unref(menu_);
      menu_ = nullptr;
    }
    remove_run_folder();
  }

  std::expected<void, std::string> start(std::weak_ptr<IndicatorTray> self) {
    self_ = std::move(self);
    std::string png = config_.icon_png.empty() ? default_icon_png() : config_.icon_png;
    if (png.empty()) return std::unexpected("the tray icon could not be drawn");
    // The icon is our own image written into a private folder; where none can be had the tray still
    // starts, with a stock icon, since a missing image must never keep the program from running.
    std::string name = "tray-" + config_.id;
    std::string problem;
    auto dir = tray_icon_folder(app_.paths().runtime_dir, app_.config().identifier);
    if (dir) {
      if (dir->for_this_run) run_folder_ = dir->path;
      if (auto written = core::write_state_file(dir->path / (name + ".png"), png); !written)
        problem = "the tray icon could not be written: " + written.error();
    } else {
      problem = "the tray icon folder cannot be used: " + dir.error();
    }
    if (problem.empty()) {
      indicator_ = app_indicator_new_with_path(config_.id.c_str(), name.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->path.c_str());
    } else {
      tray_log()->warn("{}; the tray shows a stock icon", problem);
      indicator_ = app_indicator_new(config_.id.c_str(), "application-x-executable",
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    if (indicator_ == nullptr) return std::unexpected("the tray icon could not be created");
    app_indicator_set_title(indicator_, config_.tooltip.c_str());
    build_menu(config_.menu);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  std::shared_ptr<GtkTray> shared_from_this_tray() { return self_.lock(); }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorval-id"));
    if (id == nullptr || !tray->config_.on_menu_event) return;
    tray->config_.on_menu_event(tray->app_.handle(), id);
  }

  void build_menu(const MenuModel& menu) {
    if (indicator_ == nullptr) return;
    GtkMenu* m = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(m);
    for (const auto& entry : menu) {
      GtkWidget* item = nullptr;
      if (entry.separator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        g_object_set_data_full(G_OBJECT(item), "quorval-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
    }
    gtk_widget_show_all(GTK_WIDGET(m));
    app_indicator_set_menu(indicator_, m);
    if (menu_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(menu_));
      g_object_unref(menu_);
    }
    menu_ = m;
  }

  // A folder made for this run alone holds only our image: it goes with the tray.
  void remove_run_folder() {
    if (run_folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(run_folder_, ec);
    run_folder_.clear();
  }

  GtkApp& app_;
  const TrayConfig config_;
  std::weak_ptr<IndicatorTray> self_;
  std::filesystem::path run_folder_;  // set by start(), on the main thread
  // Main thread only.
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
};

}  // namespace

std::expected<std::shared_ptr<GtkTray>, std::string> make_tray(GtkApp& app, TrayConfig config) {
  auto tray = std::make_shared<IndicatorTray>(app, std::move(config));
  if (auto started = tray->start(tray); !started) {
    tray->destroy();
    return std::unexpected(started.error());
  }
  tray_log()->info("tray {} created", tray->id());
  return std::shared_ptr<GtkTray>(tray);
}

}  // namespace quorval::shell::gtk
