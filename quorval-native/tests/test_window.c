/* A small GTK window for the native helper's suite: a patient banner, a labelled one-line text field,
 * a labelled multi-line plan field and a button that copies the first field into a status line. Prints
 * "ready" once the window is on screen and exits when its standard input closes, so it never outlives the
 * suite that started it.
 *
 *   quorval-test-window [--max-length N]   the field keeps at most N characters, as a form field that
 *                                           cuts what is typed into it does
 *   quorval-test-window --hostile           a huge title and many names made of control characters
 *   quorval-test-window --hidden            no window at all: only an application on the bus
 *   quorval-test-window --labels N          N more labels in a scrolled grid, as a long list or chart
 *                                           shows, which takes the application long to describe
 *   quorval-test-window --patient TEXT      the banner shows TEXT instead of the default patient
 *   quorval-test-window --sidebar TEXT      a list beside the record with one row, TEXT, as a patient list
 *   quorval-test-window --at X              the window's left edge at X instead of 0
 *
 * A line "switch" on standard input opens another patient's record in the same window (the banner
 * changes, the fields stay as they are) and prints "switched" once done. A line "focus" gives this
 * window the keyboard focus, as a window that comes to the front takes it, and prints "focused"; a
 * line "text" prints the note field's text as one line "text: ..." (newlines escaped as \n). */
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static GtkWidget* entry;
static GtkWidget* status;
static GtkWidget* banner;
static GtkWidget* window;

static void on_save(GtkButton* button, gpointer data) {
  (void)button;
  (void)data;
  gchar* text = g_strdup_printf("Saved: %s", gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_label_set_text(GTK_LABEL(status), text);
  g_free(text);
}

static gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)data;
  gchar buf[256];
  gsize n = 0;
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  /* What has come, without waiting for more (a buffered channel read would wait to fill buf). */
  const ssize_t got = read(g_io_channel_unix_get_fd(channel), buf, sizeof buf);
  if (got <= 0) {
    gtk_main_quit();
    return FALSE;
  }
  n = (gsize)got;
  if (banner && g_strstr_len(buf, (gssize)n, "switch")) {
    gtk_label_set_text(GTK_LABEL(banner), "John Doe MRN 67890 DOB 01/01/1970");
    printf("switched\n");
    fflush(stdout);
  }
  if (window && g_strstr_len(buf, (gssize)n, "focus")) {
    /* Straight to the server, with no window manager to ask: the keyboard is this window's from the
     * moment the server has handled it; once the window goes, the focus follows the pointer again. */
    GdkWindow* w = gtk_widget_get_window(window);
    XSetInputFocus(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), RevertToPointerRoot, CurrentTime);
    XSync(GDK_WINDOW_XDISPLAY(w), False);
    printf("focused\n");
    fflush(stdout);
  }
  if (entry && g_strstr_len(buf, (gssize)n, "text")) {
    GString* line = g_string_new("text: ");
    for (const char* c = gtk_entry_get_text(GTK_ENTRY(entry)); *c; ++c) {
      if (*c == '\n')
        g_string_append(line, "\\n");
      else
        g_string_append_c(line, *c);
    }
    printf("%s\n", line->str);
    fflush(stdout);
    g_string_free(line, TRUE);
  }
  return TRUE;
}

static gboolean announce(gpointer data) {
  (void)data;
  printf("ready\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

static gboolean on_mapped(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  g_idle_add(announce, NULL);
  return FALSE;
}

/* Text of `n` characters, every other one a control character. */
static gchar* hostile_text(const char* start, int n) {
  GString* s = g_string_new(start);
  for (int i = 0; i < n; ++i) g_string_append_c(s, (i % 2) ? 'x' : (char)(1 + i % 8));
  return g_string_free(s, FALSE);
}

int main(int argc, char** argv) {
  const gboolean hostile = argc > 1 && strcmp(argv[1], "--hostile") == 0;
  const gboolean hidden = argc > 1 && strcmp(argv[1], "--hidden") == 0;
  g_set_prgname("quorval-test-window");
  gtk_init(&argc, &argv);
  if (hidden) {
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
    g_idle_add(announce, NULL);
    gtk_main();
    return 0;
  }
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (hostile) {
    gchar* title = hostile_text("Quorval Test Window ", 1000000);
    gtk_window_set_title(GTK_WINDOW(window), title);
    g_free(title);
  } else {
    gtk_window_set_title(GTK_WINDOW(window), "Quorval Test Window");
  }
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 300);
  int left = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--at") == 0) left = atoi(argv[i + 1]);
  }
  gtk_window_move(GTK_WINDOW(window), left, 0);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  const char* patient = "Jane Smith MRN 12345 DOB 07/03/1985";
  const char* sidebar = NULL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--patient") == 0) patient = argv[i + 1];
    if (strcmp(argv[i], "--sidebar") == 0) sidebar = argv[i + 1];
  }
  banner = gtk_label_new(patient);
  GtkWidget* label = gtk_label_new_with_mnemonic("_Patient note");
  entry = gtk_entry_new();
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--max-length") == 0) gtk_entry_set_max_length(GTK_ENTRY(entry), atoi(argv[i + 1]));
  }
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
  GtkWidget* plan_label = gtk_label_new_with_mnemonic("P_lan");
  GtkWidget* plan = gtk_text_view_new();
  gtk_widget_set_size_request(plan, -1, 48);
  gtk_label_set_mnemonic_widget(GTK_LABEL(plan_label), plan);
  GtkWidget* button = gtk_button_new_with_label("Save");
  g_signal_connect(button, "clicked", G_CALLBACK(on_save), NULL);
  status = gtk_label_new("Nothing saved");
  gtk_box_pack_start(GTK_BOX(box), banner, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), plan_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), plan, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), status, FALSE, FALSE, 0);
  if (hostile) {
    GtkWidget* grid = gtk_grid_new();
    for (int i = 0; i < 120; ++i) {
      GtkWidget* cell = gtk_label_new("x");
      gchar* name = hostile_text("Cell ", 20000);
      atk_object_set_name(gtk_widget_get_accessible(cell), name);
      g_free(name);
      gtk_grid_attach(GTK_GRID(grid), cell, i % 12, i / 12, 1, 1);
    }
    gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--labels") != 0) continue;
    const int labels = atoi(argv[i + 1]);
    GtkWidget* grid = gtk_grid_new();
    for (int n = 0; n < labels; ++n) {
      gchar* text = g_strdup_printf("Row %d", n);
      gtk_grid_attach(GTK_GRID(grid), gtk_label_new(text), n % 20, n / 20, 1, 1);
      g_free(text);
    }
    GtkWidget* scroll = gtk_scrolled_window_new(NULL, NULL);
    gtk_widget_set_size_request(scroll, -1, 80);
    gtk_container_add(GTK_CONTAINER(scroll), grid);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
  }
  if (sidebar) {
    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(sidebar), -1);
    GtkWidget* split = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(split), list, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(split), box, TRUE, TRUE, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), 760, 300);
    gtk_container_add(GTK_CONTAINER(window), split);
  } else {
    gtk_container_add(GTK_CONTAINER(window), box);
  }
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
