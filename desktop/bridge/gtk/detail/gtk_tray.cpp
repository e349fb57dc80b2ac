// The tray as an AppIndicator icon: its menu is a GTK menu built whole from the shell's Menu and
// replaced whole on every change; clicks go to the tray's handler on the loop.

#include <utility>

#include "desktop/bridge/gtk/log_targets.h"

#include <fmt/format.h>

#include "desktop/bridge/gtk/detail/shell_state.h"
#include "desktop/shell/logging/panic_guard.h"
#include "support/fs/temporary_folders.h"
#include "support/log/log.h"

namespace hesk::gtk::detail {

namespace {

// The key under which build_menu stores an entry's id on its widget; clicks and find_item read it
// back.
constexpr const char* kItemIdKey = "tolvane-item-id";
// The bus name tray hosts own; without an owner the indicator has nowhere to show.
constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";
// A bus that does not answer this quickly has no tray host worth waiting for.
constexpr int kBusAnswerGuardMs = 2000;

// Asks the session bus whether anyone owns the watcher's name. No bus, an error or a timeout all
// count as no host.
bool tray_host_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* answer =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kTrayWatcher), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusAnswerGuardMs, nullptr, &error);
  // Releases only this function's reference; the session connection is shared within the process.
  g_object_unref(bus);
  if (!answer) {
    g_clear_error(&error);
    return false;
  }
  // Must be a gboolean: g_variant_get writes a whole int for "b", more than a C++ bool holds.
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned != 0;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  // The raw pointer was handed over in build_menu, so a record must keep its address while its
  // menu exists.
  auto* tray = static_cast<TrayRecord*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (!id || !tray->on_menu_click) return;
  // The handler and the id are copied because the handler may replace the menu or destroy the
  // tray, which would free both while the call is still running.
  auto handler = tray->on_menu_click;
  std::string item_id = id;
  shell::run_guarded_callback("tray.menu_click", [&] { handler(item_id); });
}

// Calls itself for submenus, so nesting may be of any depth. The menu returned has a floating
// reference: a submenu's is taken over by its item, the top one's by install_menu.
GtkWidget* build_menu(TrayRecord& tray, const std::vector<platform::MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const platform::MenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case platform::MenuEntry::Kind::separator: item = gtk_separator_menu_item_new(); break;
      case platform::MenuEntry::Kind::submenu:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(tray, entry.children));
        break;
      case platform::MenuEntry::Kind::check_item:
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        // Set before "activate" is connected: the initial state is no click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case platform::MenuEntry::Kind::item: item = gtk_menu_item_new_with_label(entry.text.c_str()); break;
    }
    // An entry without an id is shown but not connected, so clicking it never reaches the handler.
    if (!entry.id.empty()) {
      // The widget owns this copy and frees it with itself, so the entries may go away once the
      // menu is built.
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &tray);
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // GTK widgets start hidden; this shows the menu's items as well.
  gtk_widget_show_all(menu);
  return menu;
}

// The record keeps one reference of its own to the menu. The indicator is switched to the new menu
// before the old one is released, so it is never left with a freed one.
void install_menu(TrayRecord& tray, const platform::Menu& menu) {
  GtkWidget* built = build_menu(tray, menu.entries);
  g_object_ref_sink(built);
  app_indicator_set_menu(tray.indicator, GTK_MENU(built));
  if (tray.menu) g_object_unref(tray.menu);
  tray.menu = built;
}

std::filesystem::path icon_file(const GtkShellState& state, const std::string& id) {
  return state.icon_folder / (id + ".png");
}

// The indicator shows icons from files: the pixels go into a PNG named for the tray.
support::Result<void> save_icon(GtkShellState& state, const std::string& id, const platform::Icon& icon) {
  // The pixel buffer is read below without a length, so it must hold exactly four bytes per pixel:
  // a 32 by 32 icon needs 4096. The first factor is widened so that the product is computed in
  // size_t.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return std::unexpected(std::string("the tray icon's pixels do not match its size"));
  }
  // The folder is made for the first icon and shared by the later ones.
  if (state.icon_folder.empty()) {
    GError* error = nullptr;
    char* folder = g_dir_make_tmp("tolvane-tray-XXXXXX", &error);
    if (!folder) {
      std::string text = fmt::format("could not make a folder for the tray icon: {}", error->message);
      g_error_free(error);
      return std::unexpected(text);
    }
    state.icon_folder = folder;
    g_free(folder);
    // The program may end without destroying the shell's state, which removes it too.
    support::remove_when_process_ends(state.icon_folder);
  }
  // The pixbuf borrows the pixels without copying them, so `icon` must outlive it; it is released
  // before this function returns. A row takes width * 4 bytes, with no padding.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  std::filesystem::path file = icon_file(state, id);
  GError* error = nullptr;
  // The last nullptr ends the variable list of save options, which is empty here.
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != 0;
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = fmt::format("could not save the tray icon: {}", error->message);
    g_error_free(error);
    return std::unexpected(text);
  }
  return support::ok();
}

// Holds the tray's id and not its record, and looks the record up at every change. A handle kept
// after its tray is gone therefore gives an error instead of reaching freed memory.
class GtkTrayHandle final : public platform::Tray {
 public:
  GtkTrayHandle(std::shared_ptr<GtkShellState> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  support::Result<void> set_title(std::string title) override {
    return with("tray.set_title", [title = std::move(title)](TrayRecord& t) {
      app_indicator_set_label(t.indicator, title.c_str(), nullptr);
      return support::Result<void>(support::ok());
    });
  }
  support::Result<void> set_tooltip(std::string tooltip) override {
    // Indicators have no tooltip; their title is what a host reads out for the icon.
    return with("tray.set_tooltip", [tooltip = std::move(tooltip)](TrayRecord& t) {
      app_indicator_set_title(t.indicator, tooltip.c_str());
      return support::Result<void>(support::ok());
    });
  }
  support::Result<void> set_menu(platform::Menu menu) override {
    return with("tray.set_menu", [menu = std::move(menu)](TrayRecord& t) {
      install_menu(t, menu);
      return support::Result<void>(support::ok());
    });
  }

 private:
  // The lookup happens inside the work, on the loop, so it sees the trays as they are when the
  // change is applied.
  support::Result<void> with(const char* label, std::function<support::Result<void>(TrayRecord&)> apply) {
    return state_->on_loop<void>(label, [this, apply = std::move(apply)]() -> support::Result<void> {
      TrayRecord* t = state_->tray_by_id(id_);
      if (!t) return std::unexpected(fmt::format("tray {} no longer exists", id_));
      return apply(*t);
    });
  }

  std::shared_ptr<GtkShellState> state_;
  std::string id_;
};

// Writes the menu as text, depth first, two spaces deeper per level. A submenu "More" holding a
// checked, disabled "Beta" gives "More" and then "  [x] Beta (disabled)".
void collect_lines(GtkWidget* menu, const std::string& indent, std::vector<std::string>& lines) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* node = children; node; node = node->next) {
    GtkWidget* item = GTK_WIDGET(node->data);
    // Tested first, since a separator is a menu item too and would otherwise come out as an empty
    // line.
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      lines.push_back(indent + "---");
      continue;
    }
    std::string line = indent;
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      line += gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? "[x] " : "[ ] ";
    }
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    line += text ? text : "";
    if (!gtk_widget_get_sensitive(item)) line += " (disabled)";
    lines.push_back(line);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
      collect_lines(submenu, indent + "  ", lines);
    }
  }
  // Frees the list alone; the widgets still belong to the menu.
  g_list_free(children);
}

// Searches depth first and stops at the first match, so of two items with one id the earlier is
// found. Items without an id are passed over, but their submenus are still searched.
GtkMenuItem* find_item(GtkWidget* menu, std::string_view id) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* node = children; node && !found; node = node->next) {
    GtkWidget* item = GTK_WIDGET(node->data);
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (item_id && id == item_id) {
      found = GTK_MENU_ITEM(item);
    } else if (GTK_IS_MENU_ITEM(item)) {
      if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) found = find_item(submenu, id);
    }
  }
  g_list_free(children);
  return found;
}

}  // namespace

support::Result<std::shared_ptr<platform::Tray>> create_tray(std::shared_ptr<GtkShellState> state,
                                                             platform::TrayBuilder builder) {
  // Ids must be unique, because handles find their tray by id and the icon's file is named for it.
  if (state->tray_by_id(builder.id)) return std::unexpected(fmt::format("a tray called {} already exists", builder.id));
  // A missing host is logged once and does not stop the tray from being made. While a host is
  // found the flag stays false, so the next tray asks the bus again.
  if (!state->tray_host_reported && !tray_host_running()) {
    state->tray_host_reported = true;
    support::log::info(kGtkLog, "[tray] no tray host is running on this desktop; the tray icon shows once one starts");
  }
  // Done before the record and the indicator exist, so a failure here leaves no half-made tray
  // behind.
  if (builder.icon) TRY(save_icon(*state, builder.id, *builder.icon));
  // On the heap, so that growing the list of trays moves only the pointer; the menu items hold the
  // record's address.
  auto record = std::make_unique<TrayRecord>();
  record->id = builder.id;
  record->on_menu_click = std::move(builder.on_menu_click);
  record->indicator = app_indicator_new(builder.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (builder.icon) {
    // The icon by its file's full path, and no theme path: with one, the indicator's stand-in icon
    // (shown when no tray host runs) searches the theme's path list and reads past its end
    // (libayatana-appindicator3 0.5.92).
    const std::string file = icon_file(*state, record->id).string();
    app_indicator_set_icon_full(record->indicator, file.c_str(), state->application_name.c_str());
  }
  // With no tooltip the title falls back to the application's name.
  app_indicator_set_title(record->indicator,
                          builder.tooltip.empty() ? state->application_name.c_str() : builder.tooltip.c_str());
  if (!builder.title.empty()) app_indicator_set_label(record->indicator, builder.title.c_str(), nullptr);
  install_menu(*record, builder.menu);
  // Made active last, when icon, title and menu are in place.
  app_indicator_set_status(record->indicator, APP_INDICATOR_STATUS_ACTIVE);
  state->trays.push_back(std::move(record));
  // The state is moved away only here, after its last use in this function.
  return std::shared_ptr<platform::Tray>(std::make_shared<GtkTrayHandle>(std::move(state), builder.id));
}

// The id is not checked here; a handle for an unknown tray gives its error at the first change.
std::shared_ptr<platform::Tray> tray_handle(std::shared_ptr<GtkShellState> state, std::string id) {
  return std::make_shared<GtkTrayHandle>(std::move(state), std::move(id));
}

std::vector<std::string> tray_menu_lines(TrayRecord& tray) {
  std::vector<std::string> lines;
  if (tray.menu) collect_lines(tray.menu, "", lines);
  return lines;
}

// Takes the same "activate" signal as a real click, so the tray's handler runs and a check item
// toggles. An unknown id and a disabled item both give false.
bool activate_tray_item(TrayRecord& tray, std::string_view item_id) {
  GtkMenuItem* item = tray.menu ? find_item(tray.menu, item_id) : nullptr;
  if (!item || !gtk_widget_get_sensitive(GTK_WIDGET(item))) return false;
  gtk_menu_item_activate(item);
  return true;
}

// Each pointer is cleared once released, so a second call does nothing.
void destroy_tray(TrayRecord& tray) {
  if (tray.indicator) {
    // Set passive first, which takes the icon off the panel before the reference is dropped.
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray.indicator);
    tray.indicator = nullptr;
  }
  if (tray.menu) {
    // Destroying the menu also destroys its items, and with them the signal connections that hold
    // this record's address. The unref then gives up the reference taken in install_menu.
    gtk_widget_destroy(tray.menu);
    g_object_unref(tray.menu);
    tray.menu = nullptr;
  }
}

}  // namespace hesk::gtk::detail
