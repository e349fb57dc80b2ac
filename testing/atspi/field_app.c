// A GTK window with a one-line entry, a password entry and a multi-line text view, driven one
// command per line on standard input. Every command is answered on standard output only once
// GTK has done it, so a test never has to wait and guess.
//
//   focus NAME                      -> ok   (NAME: entry, password, view)
//   set NAME TEXT                   -> ok   ("\n" in TEXT stands for a line break)
//   select NAME START END           -> ok   (character offsets; the caret ends at END)
//   caret NAME OFFSET               -> ok
//   selection NAME                  -> ok START END
//   pad COUNT                       -> ok   (COUNT empty labels above the fields, replacing any)
//   hold COUNT                      -> ok   (after COUNT more typed characters, key events wait)
//   held                            -> ok   once key events are waiting
//   release                         -> ok   once every waiting key event has been handled
// Anything else answers "error ...". The first line, once the window is shown and active, is
// "ready PID". The program ends when its standard input closes.

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static GtkWidget* entry;
static GtkWidget* password;
static GtkWidget* view;
static GtkWidget* padding;
static gboolean announced;

// A slow application, on request: past the first few characters typed, key events wait in
// `held` until the test lets them through, so what the field shows while typing is still
// arriving is up to the test, not to the machine's speed.
static int let_through = -1;  // characters still handled before holding; -1: nothing is held
static GQueue held = G_QUEUE_INIT;
static gboolean held_wanted;  // a "held" command waits for the first held event

static GtkWidget* widget_named(const char* name) {
  if (strcmp(name, "entry") == 0) return entry;
  if (strcmp(name, "password") == 0) return password;
  if (strcmp(name, "view") == 0) return view;
  return NULL;
}

static gboolean write_reply(gpointer data) {
  fputs((const char*)data, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  g_free(data);
  return G_SOURCE_REMOVE;
}

// GTK tells its accessibility layer about focus changes from an idle callback, so the answer
// waits until the idle callbacks queued so far have run: once a test has its answer, the
// accessibility side agrees with it.
static void reply(const char* line) { g_idle_add_full(G_PRIORITY_LOW, write_reply, g_strdup(line), NULL); }

static char* unescape(const char* text) {
  char* out = g_malloc(strlen(text) + 1);
  char* at = out;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '\\' && p[1] == 'n') {
      *at++ = '\n';
      ++p;
    } else {
      *at++ = *p;
    }
  }
  *at = '\0';
  return out;
}

static void set_text(GtkWidget* widget, const char* text) {
  if (GTK_IS_TEXT_VIEW(widget)) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), text, -1);
  } else {
    gtk_entry_set_text(GTK_ENTRY(widget), text);
  }
}

static void select_range(GtkWidget* widget, int start, int end) {
  if (GTK_IS_TEXT_VIEW(widget)) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter from, to;
    gtk_text_buffer_get_iter_at_offset(buffer, &from, start);
    gtk_text_buffer_get_iter_at_offset(buffer, &to, end);
    // The insert mark is the caret: it goes to END, the bound to START.
    gtk_text_buffer_select_range(buffer, &to, &from);
  } else {
    gtk_editable_select_region(GTK_EDITABLE(widget), start, end);
  }
}

static void selection_of(GtkWidget* widget, int* start, int* end) {
  if (GTK_IS_TEXT_VIEW(widget)) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter from, to;
    gtk_text_buffer_get_selection_bounds(buffer, &from, &to);
    *start = gtk_text_iter_get_offset(&from);
    *end = gtk_text_iter_get_offset(&to);
  } else {
    gtk_editable_get_selection_bounds(GTK_EDITABLE(widget), start, end);
  }
}

static void pad(int count) {
  GList* old = gtk_container_get_children(GTK_CONTAINER(padding));
  for (GList* item = old; item; item = item->next) gtk_widget_destroy(GTK_WIDGET(item->data));
  g_list_free(old);
  for (int i = 0; i < count; ++i) {
    GtkWidget* label = gtk_label_new("");
    gtk_container_add(GTK_CONTAINER(padding), label);
    gtk_widget_show(label);
  }
}

static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  (void)widget;
  (void)data;
  if (let_through < 0) return FALSE;
  if (g_queue_is_empty(&held) && let_through > 0) {
    if (event->type == GDK_KEY_PRESS && gdk_keyval_to_unicode(event->keyval) != 0) --let_through;
    return FALSE;
  }
  if (g_queue_is_empty(&held) && event->type == GDK_KEY_RELEASE) return FALSE;  // of a key let through
  g_queue_push_tail(&held, gdk_event_copy((GdkEvent*)event));
  if (held_wanted) {
    held_wanted = FALSE;
    reply("ok");
  }
  return TRUE;
}

static void release_held(void) {
  let_through = -1;
  GdkEvent* event;
  while ((event = g_queue_pop_head(&held)) != NULL) {
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

static void run_command(char* line) {
  char* rest = NULL;
  char* verb = strtok_r(line, " ", &rest);
  char* name = verb ? strtok_r(NULL, " ", &rest) : NULL;
  if (verb && name && strcmp(verb, "hold") == 0) {
    release_held();
    let_through = atoi(name);
    reply("ok");
    return;
  }
  if (verb && strcmp(verb, "held") == 0) {
    if (g_queue_is_empty(&held)) {
      held_wanted = TRUE;
    } else {
      reply("ok");
    }
    return;
  }
  if (verb && strcmp(verb, "release") == 0) {
    release_held();
    reply("ok");
    return;
  }
  if (verb && name && strcmp(verb, "pad") == 0) {
    pad(atoi(name));
    reply("ok");
    return;
  }
  GtkWidget* widget = name ? widget_named(name) : NULL;
  if (!verb || !widget) {
    reply("error unknown field");
    return;
  }
  if (strcmp(verb, "focus") == 0) {
    gtk_widget_grab_focus(widget);
    reply(gtk_widget_has_focus(widget) ? "ok" : "error focus not taken");
  } else if (strcmp(verb, "set") == 0) {
    char* text = unescape(rest ? rest : "");
    set_text(widget, text);
    g_free(text);
    reply("ok");
  } else if (strcmp(verb, "select") == 0 && rest) {
    int start = 0, end = 0;
    if (sscanf(rest, "%d %d", &start, &end) != 2) {
      reply("error select needs START END");
      return;
    }
    select_range(widget, start, end);
    reply("ok");
  } else if (strcmp(verb, "caret") == 0 && rest) {
    const int offset = atoi(rest);
    select_range(widget, offset, offset);
    reply("ok");
  } else if (strcmp(verb, "selection") == 0) {
    int start = 0, end = 0;
    selection_of(widget, &start, &end);
    char out[64];
    snprintf(out, sizeof out, "ok %d %d", start, end);
    reply(out);
  } else {
    reply("error unknown command");
  }
}

static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  if (line) {
    g_strchomp(line);
    run_command(line);
    g_free(line);
  }
  return TRUE;
}

static void on_active(GObject* window, GParamSpec* spec, gpointer data) {
  (void)spec;
  (void)data;
  if (announced || !gtk_window_is_active(GTK_WINDOW(window))) return;
  announced = TRUE;
  char out[64];
  snprintf(out, sizeof out, "ready %ld", (long)getpid());
  reply(out);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Fields");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  padding = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(box), padding);
  entry = gtk_entry_new();
  gtk_widget_set_name(entry, "entry");
  password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(box), entry);
  gtk_container_add(GTK_CONTAINER(box), password);
  gtk_container_add(GTK_CONTAINER(box), view);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), NULL);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);

  gtk_widget_show_all(window);
  // With no window manager on the test server, presenting the window sets the X input focus
  // itself, which makes the window active.
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
