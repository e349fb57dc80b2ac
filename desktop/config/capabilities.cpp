/*
 * Decides which window may call which operation. permission_tables lists the operations of each
 * area, app_capability_set names the permissions the windows get, and resolve expands those names
 * into grants keyed by operation. CapabilityTable::check then answers each call from the grants
 * alone, refusing whatever has no match. resolve_capabilities runs these steps in order and panics
 * if the built-in data disagree; capability_table_json writes the resolved table as text.
 */
#include "desktop/config/capabilities.h"

#include <algorithm>

#include "support/base/panic.h"

namespace hesk::config {
namespace {

using Ops = std::vector<std::string>;

// operations ends up as the defaults followed by the others, so each default can also be granted
// by its own allow permission. area("process", {}, {"restart", "exit"}) has an empty default set
// and two operations.
AreaPermissions area(std::string name, Ops granted_by_default, Ops others = {}) {
  AreaPermissions a;
  a.area = std::move(name);
  // Copied here before the next line moves the list away; in the other order default_set would be
  // left without its entries.
  a.default_set = granted_by_default;
  a.operations = std::move(granted_by_default);
  a.operations.insert(a.operations.end(), others.begin(), others.end());
  return a;
}

// The window reads that every window may make; changes go through the core's own commands.
Ops window_reads() {
  // Membership in this list is what lets "core:default" grant an operation. An entry added here
  // reaches every window label of a capability set that holds that permission.
  return {"list",
          "scale_factor",
          "inner_position",
          "outer_position",
          "inner_size",
          "outer_size",
          "title",
          "theme",
          "cursor_position",
          "current_monitor",
          "primary_monitor",
          "available_monitors",
          "monitor_from_point",
          "is_fullscreen",
          "is_minimized",
          "is_maximized",
          "is_focused",
          "is_decorated",
          "is_resizable",
          "is_maximizable",
          "is_minimizable",
          "is_closable",
          "is_visible",
          "is_enabled",
          "is_always_on_top",
          "toggle_maximize"};
}

// These belong to the window area but not to its default set, so each needs an allow permission of
// its own. The app's set names two of them, minimize and start_dragging; calls to the rest are
// refused.
Ops window_changes() {
  return {"minimize",
          "start_dragging",
          "create",
          "show",
          "hide",
          "close",
          "destroy",
          "set_focus",
          "set_size",
          "set_min_size",
          "set_max_size",
          "set_position",
          "center",
          "set_always_on_top",
          "set_always_on_bottom",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_ignore_cursor_events",
          "set_title",
          "set_decorations",
          "set_shadow",
          "set_fullscreen",
          "set_resizable",
          "set_maximizable",
          "set_minimizable",
          "set_closable",
          "set_skip_taskbar",
          "set_theme",
          "set_icon",
          "set_enabled",
          "set_focusable",
          "set_content_protected",
          "maximize",
          "unmaximize",
          "unminimize",
          "request_user_attention"};
}

// Operations are spelled with underscores and permissions with hyphens: "start_dragging" becomes
// "start-dragging".
std::string kebab(std::string_view operation) {
  std::string out(operation);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The pointer refers into `areas`, so that vector must outlive it and not grow meanwhile.
const AreaPermissions* find_area(const std::vector<AreaPermissions>& areas, std::string_view name) {
  for (const auto& a : areas) {
    if (a.area == name) return &a;
  }
  return nullptr;
}

}  // namespace

// For the area "window" and the operation "start_dragging" this gives
// "window:allow-start-dragging", the form a capability set lists.
std::string AreaPermissions::allow_permission(std::string_view operation) const {
  return area + ":allow-" + kebab(operation);
}

std::string AreaPermissions::deny_permission(std::string_view operation) const {
  return area + ":deny-" + kebab(operation);
}

std::string not_allowed_text(std::string_view operation) {
  return "Command " + std::string(operation) + " not allowed by ACL";
}

// Refuses unless a grant matches in full: the operation name exactly, a local caller, a local
// grant, and the label in its list. An unknown operation, a caller that is not local and a window
// without the grant all get the same text.
support::Result<void> CapabilityTable::check(std::string_view operation, std::string_view window_label,
                                             CallOrigin origin) const {
  auto found = grants.find(operation);
  if (found != grants.end() && origin == CallOrigin::local) {
    for (const CommandGrant& grant : found->second) {
      if (grant.context != CallOrigin::local) continue;
      if (std::find(grant.window_labels.begin(), grant.window_labels.end(), window_label) !=
          grant.window_labels.end()) {
        return {};
      }
    }
  }
  return std::unexpected(not_allowed_text(operation));
}

// Counts grants, not operations: one granted by both a default set and its own allow permission
// counts twice.
std::size_t CapabilityTable::grant_count() const {
  std::size_t n = 0;
  for (const auto& [name, list] : grants) n += list.size();
  return n;
}

// In each area the first list is the default set and the second holds operations granted only by
// name. "core:default" covers the shell areas and no plugin, so moving an area from one group to
// the other changes what the windows may do.
PermissionTables permission_tables() {
  PermissionTables t;
  t.shell = {
      area("app",
           {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener"},
           {"show", "hide", "set_theme", "fetch_data_store_identifiers", "remove_data_store"}),
      area("event", {"emit", "emit_to", "listen", "unlisten"}),
      area("image", {"new", "from_bytes", "from_path", "rgba", "size"}),
      area("menu", {"new",
                    "create_default",
                    "items",
                    "get",
                    "append",
                    "prepend",
                    "insert",
                    "remove",
                    "remove_at",
                    "popup",
                    "text",
                    "set_text",
                    "is_enabled",
                    "set_enabled",
                    "is_checked",
                    "set_checked",
                    "set_accelerator",
                    "set_icon",
                    "set_as_app_menu",
                    "set_as_window_menu",
                    "set_as_help_menu_for_nsapp",
                    "set_as_windows_menu_for_nsapp"}),
      area("path",
           {"resolve_directory", "resolve", "normalize", "join", "dirname", "basename", "extname", "is_absolute"}),
      area("resources", {"close"}),
      area("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
      area("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
           {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
            "set_webview_focus", "set_webview_zoom", "reparent", "clear_all_browsing_data", "print"}),
      area("window", window_reads(), window_changes()),
  };
  // Areas with an empty default set, such as autostart, give nothing through a default permission;
  // their operations must be allowed one by one.
  t.plugins = {
      area("autostart", {}, {"enable", "disable", "is_enabled"}),
      area("deep-link", {}, {"get_current", "register", "unregister", "is_registered"}),
      area("notification",
           {"is_permission_granted", "request_permission", "permission_state", "notify", "batch", "cancel",
            "cancel_all", "get_pending", "get_active", "remove_active", "create_channel", "delete_channel",
            "list_channels", "register_action_types", "register_listener", "remove_listener"}),
      area("process", {}, {"restart", "exit"}),
      area("updater", {"check", "download", "install", "download_and_install"}),
  };
  return t;
}

// All three windows receive the same grants. Restart is allowed by name while the other process
// operation, exit, stays refused, and autostart and deep-link are not listed, so none of their
// operations can be called from a page.
CapabilitySet app_capability_set() {
  return CapabilitySet{
      .permissions = {"core:default", "window:allow-minimize", "window:allow-start-dragging",
                      "window:allow-is-minimized", "notification:default", "process:allow-restart", "updater:default"},
      .windows = {"main", "meeting-pill", "status-bar"},
  };
}

// Stops at the first permission it cannot expand and returns that error, so a caller never sees a
// half-filled table.
support::Result<CapabilityTable> resolve(const PermissionTables& tables, const CapabilitySet& set) {
  CapabilityTable table;
  CommandGrant grant;
  // This one grant is copied into each operation below, so its labels must be set before any
  // permission is expanded.
  grant.window_labels = set.windows;

  auto grant_op = [&](const AreaPermissions& a, const std::string& op) {
    // Appends without looking for an equal grant. With the app's set, is_minimized gets two: one
    // from "core:default" and one from "window:allow-is-minimized".
    table.grants[operation_name(a.area, op)].push_back(grant);
  };
  auto expand = [&](const std::string& permission) -> support::Result<void> {
    // Handled before the split at the colon because no area is called "core"; further down it
    // would be refused as an unknown area.
    if (permission == "core:default") {
      for (const auto& a : tables.shell) {
        for (const auto& op : a.default_set) grant_op(a, op);
      }
      return {};
    }
    auto colon = permission.find(':');
    if (colon == std::string::npos) return std::unexpected("malformed permission: " + permission);
    std::string_view area_name = std::string_view(permission).substr(0, colon);
    const AreaPermissions* a = find_area(tables.shell, area_name);
    // Shell areas are searched first, so a plugin area with the same name would never be reached.
    if (!a) a = find_area(tables.plugins, area_name);
    if (!a) return std::unexpected("permission of an unknown area: " + permission);
    if (permission == a->default_permission()) {
      for (const auto& op : a->default_set) grant_op(*a, op);
      return {};
    }
    // Builds the permission name of each operation and compares, rather than turning hyphens back
    // into underscores. Only operations listed in the area can match, so a misspelt name ends in
    // the error below.
    for (const auto& op : a->operations) {
      if (permission == a->allow_permission(op)) {
        grant_op(*a, op);
        return {};
      }
    }
    // Deny permissions are never listed in a capability set of this program.
    return std::unexpected("unknown permission: " + permission);
  };

  for (const auto& permission : set.permissions) {
    TRY(expand(permission));
  }
  return table;
}

namespace {

// These characters need no escaping inside a JSON string, which lets the writer below paste names
// in as they are. An empty name is refused as well.
bool plain_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '-';
  });
}

}  // namespace

// Writes one line per operation with the labels of its local grants. The first name that is not
// plain fails the whole call, so no partial text is returned.
support::Result<std::string> capability_table_json(const CapabilityTable& table) {
  std::string json = "{\n  \"operations\": {";
  bool first = true;
  for (const auto& [operation, grants] : table.grants) {
    if (!plain_name(operation)) return std::unexpected("operation name not writable as JSON: " + operation);
    std::vector<std::string> labels;
    for (const CommandGrant& grant : grants) {
      if (grant.context != CallOrigin::local) continue;
      for (const auto& label : grant.window_labels) {
        if (!plain_name(label)) return std::unexpected("window label not writable as JSON: " + label);
        // Several grants can name the same window; is_minimized has two in the app's table, yet
        // each label is written once, in the order first met.
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
      }
    }
    json += first ? "\n    \"" : ",\n    \"";
    first = false;
    json += operation + "\": [";
    for (std::size_t i = 0; i < labels.size(); ++i) json += (i == 0 ? "\"" : ", \"") + labels[i] + "\"";
    json += "]";
  }
  // An empty table closes the brace directly, giving "operations": {}; otherwise the brace goes on
  // a line of its own after the last entry.
  json += first ? "}\n}\n" : "\n  }\n}\n";
  return json;
}

Capabilities resolve_capabilities() {
  Capabilities c;
  c.permissions = permission_tables();
  auto table = resolve(c.permissions, app_capability_set());
  // Both inputs are compiled in, so a failure means a permission name in the app's set no longer
  // fits the tables. Stopping here keeps the program from running without its grants.
  if (!table) support::panic("the built-in capability set does not resolve: " + table.error());
  c.table = std::move(*table);
  return c;
}

}  // namespace hesk::config
