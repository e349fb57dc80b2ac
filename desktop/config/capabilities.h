#pragma once
// Which built-in shell operations (window queries, events, notifications, the updater …) a page
// may call, and from which windows. The program's own UI commands are not in this table: every
// window may call all of them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"

namespace hesk::config {

// Where the calling page was served from: the application's own origin, or anywhere else.
enum class CallOrigin { local, remote };

struct CommandGrant {
  CallOrigin context = CallOrigin::local;
  std::vector<std::string> window_labels;   // exact labels
  std::vector<std::string> webview_labels;  // none in this program
  bool scoped = false;                      // no operation carries an allow or deny scope
};

// The operations of one shell area or plugin, with an allow and a deny permission per
// operation ("<area>:allow-<op>", "<area>:deny-<op>") and the area's default set.
struct AreaPermissions {
  std::string area;
  std::vector<std::string> operations;
  std::vector<std::string> default_set;  // operation names

  std::string allow_permission(std::string_view operation) const;
  std::string deny_permission(std::string_view operation) const;
  std::string default_permission() const { return area + ":default"; }
};

struct PermissionTables {
  std::vector<AreaPermissions> shell;    // the shell's own areas; "core:default" covers them all
  std::vector<AreaPermissions> plugins;  // start at login, deep links, notifications, process, updater
};

// Operation full name ("window:start_dragging") to its grants, in name order.
struct CapabilityTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants;

  // Allowed when one grant matches the window label and the page's origin is local. The error
  // is the text the page's call rejects with.
  support::Result<void> check(std::string_view operation, std::string_view window_label, CallOrigin origin) const;
  std::size_t grant_count() const;
};

struct Capabilities {
  PermissionTables permissions;
  CapabilityTable table;
};

inline std::string operation_name(std::string_view area, std::string_view operation) {
  return std::string(area) + ":" + std::string(operation);
}

std::string not_allowed_text(std::string_view operation);

PermissionTables permission_tables();

// The one capability set of this program: its permission list and its windows.
struct CapabilitySet {
  std::vector<std::string> permissions;
  std::vector<std::string> windows;
};
CapabilitySet app_capability_set();

// Expands the set's default sets and permissions into operations and grants. A permission that
// names nothing known is a build defect: it fails here rather than granting less than meant.
support::Result<CapabilityTable> resolve(const PermissionTables& tables, const CapabilitySet& set);

// The program's tables and their resolution; panics on a defect in the fixed data.
Capabilities resolve_capabilities();

// The local-origin grants as JSON, {"operations": {"<area:name>": ["<window label>", ...]}}, in
// name order, for tools outside the program (the browser tests' fake shell reads it). Names that
// are not plain identifiers fail rather than being written as broken JSON.
support::Result<std::string> capability_table_json(const CapabilityTable& table);

}  // namespace hesk::config
