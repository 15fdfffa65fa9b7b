// The start-up benchmark's baseline: the barest GTK3 + WebKitGTK window that shows the same embedded
// web interface through a custom scheme, with nothing else of the program around it. It prints
// "page loaded" on standard error when the page's load finishes, as the program logs it.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/assets.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  static const auto assets = quorval::config::embedded_assets();
  const char* asked = webkit_uri_scheme_request_get_path(request);
  std::string path = asked != nullptr ? asked : "/";
  const auto* asset = assets.find(path);
  if (asset == nullptr) asset = assets.find("/index.html");
  auto body = asset ? quorval::config::decompress_asset(*asset) : std::nullopt;
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  std::string mime(quorval::config::mime_type_for(asset->path));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), mime.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::fputs("anchor: page loaded\n", stderr);
    std::fflush(stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "quorval", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorval");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorval");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "quorval://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
