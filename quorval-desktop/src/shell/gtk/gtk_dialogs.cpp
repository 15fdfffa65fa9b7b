// File, folder and message dialogs. A caller on another thread waits while the main thread shows the
// dialog; the answer comes from the dialog's response.

#include <future>

#include "shell/gtk/gtk_internal.h"

namespace quorval::shell::gtk {
namespace {

template <class T>
struct Pending {
  std::promise<T> promise;
  bool answered = false;
  void answer(T value) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(value));
  }
};

class NativeDialogs final : public GtkDialogs {
 public:
  explicit NativeDialogs(GtkApp& app) : app_(app) {}

  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(std::string title) override {
    return choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(title), {}, {});
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      std::string title, std::string default_name) override {
    return choose(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(title), std::move(default_name), {});
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_file_filtered(
      std::string title, std::string default_name, std::vector<FileFilter> filters) override {
    return choose(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(title), std::move(default_name),
                  std::move(filters));
  }

  std::expected<MessageAnswer, std::string> message(MessageDialog dialog) override {
    using Answer = std::expected<MessageAnswer, std::string>;
    if (app_.on_main_thread()) return std::unexpected("a dialog cannot wait on the main thread");
    auto pending = std::make_shared<Pending<Answer>>();
    auto future = pending->promise.get_future();
    app_.post_main([pending, dialog = std::move(dialog)] {
      GtkMessageType type = dialog.level == MessageLevel::error     ? GTK_MESSAGE_ERROR
                            : dialog.level == MessageLevel::warning ? GTK_MESSAGE_WARNING
                                                                    : GTK_MESSAGE_INFO;
      GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                              dialog.title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", dialog.text.c_str());
      gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
      std::string ok = dialog.ok_label.empty() ? std::string("OK") : dialog.ok_label;
      if (!dialog.cancel_label.empty())
        gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label.c_str(), 2);
      gtk_dialog_add_button(GTK_DIALOG(box), ok.c_str(), 1);
      gtk_dialog_set_default_response(GTK_DIALOG(box), 1);
      struct Context {
        std::shared_ptr<Pending<Answer>> pending;
        std::string ok, cancel;
      };
      auto* context = new Context{pending, ok, dialog.cancel_label};
      g_signal_connect_data(
          box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* c = static_cast<Context*>(data);
            MessageAnswer chosen;
            if (response == 1) chosen = c->ok;
            if (response == 2) chosen = c->cancel;
            c->pending->answer(Answer(chosen));
            gtk_widget_destroy(GTK_WIDGET(d));
          }),
          context, +[](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags{});
      gtk_widget_show_all(box);
      gtk_window_present(GTK_WINDOW(box));
    });
    return wait(future);
  }

 private:
  using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

  template <class T>
  T wait(std::future<T>& future) {
    // The user may take as long as they like; the program ending ends the wait.
    while (future.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
      if (!app_.loop_alive()) return T(std::unexpected(std::string("the application has ended")));
    }
    return future.get();
  }

  Choice choose(GtkFileChooserAction action, std::string title, std::string default_name,
                std::vector<FileFilter> filters) {
    if (app_.on_main_thread()) return std::unexpected("a dialog cannot wait on the main thread");
    auto pending = std::make_shared<Pending<Choice>>();
    auto future = pending->promise.get_future();
    app_.post_main([pending, action, title = std::move(title), default_name = std::move(default_name),
                    filters = std::move(filters)] {
      bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(title.c_str(), nullptr, action, save ? "_Save" : "_Select", "_Cancel");
      if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        if (!default_name.empty())
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), default_name.c_str());
      }
      for (const auto& filter : filters) {
        GtkFileFilter* f = gtk_file_filter_new();  // the chooser takes the floating reference
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& extension : filter.patterns) {
          std::string pattern = extension == "*" ? extension : "*." + extension;
          gtk_file_filter_add_pattern(f, pattern.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);
      }
      auto* holder = new std::shared_ptr<Pending<Choice>>(pending);
      g_signal_connect_data(
          chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto& p = *static_cast<std::shared_ptr<Pending<Choice>>*>(data);
            if (response != GTK_RESPONSE_ACCEPT) {
              p->answer(Choice(std::nullopt));
            } else {
              char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
              if (file == nullptr) {
                p->answer(Choice(std::unexpected(std::string("the chosen location is no file path"))));
              } else {
                p->answer(Choice(std::optional<std::filesystem::path>(std::filesystem::path(file))));
                g_free(file);
              }
            }
            // Not from inside its own response: the chooser may still be handing on the key or click
            // that answered it, and a widget destroyed under that event makes GTK complain. It goes
            // once the event is done.
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                +[](gpointer answered) {
                  g_object_unref(answered);
                  return G_SOURCE_REMOVE;
                },
                d, nullptr);
          }),
          holder,
          +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending<Choice>>*>(data); },
          GConnectFlags{});
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    return wait(future);
  }

  GtkApp& app_;
};

}  // namespace

std::unique_ptr<GtkDialogs> make_dialogs(GtkApp& app) {
  return std::make_unique<NativeDialogs>(app);
}

}  // namespace quorval::shell::gtk
