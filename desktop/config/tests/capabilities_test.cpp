/*
 * Checks which operations each window's page may call. Permission names such as
 * "window:allow-start-dragging" are resolved against the permission tables into a CapabilityTable,
 * which maps an operation to its grants; check then looks up an operation for a window label and a
 * call origin. The tests cover the program's own table, the failures of the resolution with
 * made-up names, and the JSON form of the table, for which small tables are built by hand.
 */
#include "desktop/config/capabilities.h"

#include <gtest/gtest.h>

#include <map>

namespace hesk::config {
namespace {

const CapabilityTable& table() {
  // Resolved on the first call and kept until the program ends, so the returned reference stays
  // valid and the tests share one table that they only read.
  static const Capabilities c = resolve_capabilities();
  return c.table;
}

TEST(Capabilities, WindowCallsAreAllowedOrRejectedWithTheAclText) {
  struct Case {
    const char* name;
    const char* window;
    const char* operation;
    bool allowed;
  };
  // The refused rows are of different kinds: operations not granted to the window, a window label
  // without grants ("settings"), and an operation that does not exist ("window:teleport"). All of
  // them must give the same text, so a page cannot tell from the error which one it met.
  const Case cases[] = {
      {"pill reads its outer position", "status-bar", "window:outer_position", true},
      {"pill reads its scale factor", "status-bar", "window:scale_factor", true},
      {"pill starts a drag", "status-bar", "window:start_dragging", true},
      {"meeting pill starts a drag", "meeting-pill", "window:start_dragging", true},
      {"pill minimizes", "status-bar", "window:minimize", true},
      {"pill asks whether it is minimized", "status-bar", "window:is_minimized", true},
      {"pill moves itself", "status-bar", "window:set_position", false},
      {"pill sizes itself", "status-bar", "window:set_size", false},
      {"pill shows itself", "status-bar", "window:show", false},
      {"pill takes the focus", "status-bar", "window:set_focus", false},
      {"main creates a window", "main", "window:create", false},
      {"main checks for an update", "main", "updater:check", true},
      {"main downloads it", "main", "updater:download", true},
      {"main installs it", "main", "updater:install", true},
      {"main restarts the program", "main", "process:restart", true},
      {"a page ends the process", "main", "process:exit", false},
      {"meeting pill ends the process", "meeting-pill", "process:exit", false},
      {"main listens to events", "main", "event:listen", true},
      {"pill emits to one window", "status-bar", "event:emit_to", true},
      {"main asks notification permission", "main", "notification:request_permission", true},
      {"main shows a notification", "main", "notification:notify", true},
      {"main reads the version", "main", "app:version", true},
      {"main enables start at login", "main", "autostart:enable", false},
      {"main registers a deep link", "main", "deep-link:register", false},
      {"main creates a webview", "main", "webview:create_webview", false},
      {"main toggles the developer tools", "main", "webview:internal_toggle_devtools", true},
      {"a window under a new label reads its size", "settings", "window:inner_size", false},
      {"an operation nobody knows", "main", "window:teleport", false},
  };
  for (const Case& c : cases) {
    auto result = table().check(c.operation, c.window, CallOrigin::local);
    EXPECT_EQ(result.has_value(), c.allowed) << c.name;
    // The text is compared only for an expected refusal that did happen; error() has no meaning on
    // a result that holds a value.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error(), std::string("Command ") + c.operation + " not allowed by ACL") << c.name;
    }
  }
}

TEST(Capabilities, RemotePagesAreGrantedNothing) {
  // The main window may call this operation from a local page, so the remote origin alone causes
  // the refusal.
  auto result = table().check("window:outer_position", "main", CallOrigin::remote);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Command window:outer_position not allowed by ACL");
}

TEST(Capabilities, AllThreeWindowsHoldTheSameGrants) {
  for (const auto& [operation, grants] : table().grants) {
    // An operation with an empty grant list would slip through the inner loop without a single
    // check, hence the assertion first.
    ASSERT_FALSE(grants.empty()) << operation;
    for (const CommandGrant& g : grants) {
      // The labels are compared as a vector, so their alphabetical order is part of the
      // expectation.
      EXPECT_EQ(g.window_labels, (std::vector<std::string>{"main", "meeting-pill", "status-bar"})) << operation;
      EXPECT_EQ(g.context, CallOrigin::local) << operation;
      EXPECT_TRUE(g.webview_labels.empty()) << operation;
      EXPECT_FALSE(g.scoped) << operation;
    }
  }
}

TEST(Capabilities, GrantsPerAreaAndTheOneDoubleGrant) {
  std::map<std::string, int> per_area;
  for (const auto& [operation, grants] : table().grants) {
    // Counts operations, not grants, by the part before the colon: "window:show" would count under
    // "window".
    per_area[operation.substr(0, operation.find(':'))] += 1;
  }
  const std::map<std::string, int> expected{{"app", 7},           {"event", 4},   {"image", 5},   {"menu", 22},
                                            {"notification", 16}, {"path", 8},    {"process", 1}, {"resources", 1},
                                            {"tray", 11},         {"updater", 4}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_area, expected);
  // The areas above add up to 111 operations. There is one grant more, 112, because two
  // permissions both reach window:is_minimized. A change to the granted permissions has to be
  // carried over to all of these numbers.
  EXPECT_EQ(table().grants.size(), 111u);
  EXPECT_EQ(table().grant_count(), 112u);
  EXPECT_EQ(table().grants.at("window:is_minimized").size(), 2u);
}

TEST(Capabilities, EveryGrantedOperationIsInThePermissionTables) {
  PermissionTables tables = permission_tables();
  auto known = [&](const std::string& full) {
    auto colon = full.find(':');
    // Splits at the first colon. Without one, colon is npos and colon + 1 wraps to 0, so both
    // halves would be the whole name.
    std::string area = full.substr(0, colon), op = full.substr(colon + 1);
    for (const auto* list : {&tables.shell, &tables.plugins}) {
      for (const auto& a : *list) {
        if (a.area == area && std::find(a.operations.begin(), a.operations.end(), op) != a.operations.end()) {
          return true;
        }
      }
    }
    return false;
  };
  for (const auto& [operation, grants] : table().grants) EXPECT_TRUE(known(operation)) << operation;
}

TEST(Capabilities, UnknownPermissionFailsTheResolution) {
  PermissionTables tables = permission_tables();
  struct Case {
    const char* permission;
    const char* error;
  };
  // Each row stops at a different point: no colon at all, an area without a table, or a name its
  // area does not have. "window:deny-show" has the form that deny_permission builds, yet it ends
  // as unknown too. A single bad name fails the whole resolution.
  const Case cases[] = {
      {"window:allow-teleport", "unknown permission: window:allow-teleport"},
      {"telepathy:default", "permission of an unknown area: telepathy:default"},
      {"nocolon", "malformed permission: nocolon"},
      {"window:deny-show", "unknown permission: window:deny-show"},
  };
  for (const Case& c : cases) {
    auto result = resolve(tables, CapabilitySet{{c.permission}, {"main"}});
    ASSERT_FALSE(result) << c.permission;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(Capabilities, PermissionNamesFollowTheAreaAndOperation) {
  // Relies on the window area being the last of the shell list; the assertion below catches a
  // change of that order. The names turn underscores into hyphens, so start_dragging becomes
  // allow-start-dragging.
  AreaPermissions window = permission_tables().shell.back();
  ASSERT_EQ(window.area, "window");
  EXPECT_EQ(window.allow_permission("start_dragging"), "window:allow-start-dragging");
  EXPECT_EQ(window.deny_permission("set_position"), "window:deny-set-position");
  EXPECT_EQ(window.default_permission(), "window:default");
}

TEST(Capabilities, TableAsJsonListsLocalGrantsOnceInNameOrder) {
  CommandGrant pills;
  pills.window_labels = {"main", "status-bar"};
  CommandGrant twice = pills;  // a second permission reaching the same operation
  CommandGrant remote;
  remote.context = CallOrigin::remote;
  remote.window_labels = {"elsewhere"};
  CapabilityTable fixture;
  // Entered out of name order on purpose of the check: the output must start with app:version. The
  // two equal grants must merge into one label list, and the remote grant of app:version must drop
  // out. event:emit has only a remote grant and so stays listed with an empty array.
  fixture.grants["window:start_dragging"] = {pills, twice};
  fixture.grants["app:version"] = {remote, pills};
  fixture.grants["event:emit"] = {remote};

  auto json = capability_table_json(fixture);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json,
            "{\n  \"operations\": {\n"
            "    \"app:version\": [\"main\", \"status-bar\"],\n"
            "    \"event:emit\": [],\n"
            "    \"window:start_dragging\": [\"main\", \"status-bar\"]\n"
            "  }\n}\n");
  EXPECT_EQ(*capability_table_json(CapabilityTable{}), "{\n  \"operations\": {}\n}\n");
}

TEST(Capabilities, TableAsJsonRefusesNamesItCannotWritePlainly) {
  CommandGrant grant;
  grant.window_labels = {"main"};
  CapabilityTable quoted;
  // The writer does not escape: a quote in an operation or a space in a label makes the whole call
  // fail with an error naming the culprit.
  quoted.grants["window:\"show"] = {grant};
  EXPECT_EQ(capability_table_json(quoted).error(), "operation name not writable as JSON: window:\"show");
  CommandGrant odd;
  odd.window_labels = {"main window"};
  CapabilityTable spaced;
  spaced.grants["window:show"] = {odd};
  EXPECT_EQ(capability_table_json(spaced).error(), "window label not writable as JSON: main window");
}

TEST(Capabilities, TheProgramsTableIsWritableAsJson) {
  auto json = capability_table_json(table());
  ASSERT_TRUE(json) << json.error();
  EXPECT_NE(json->find("\"window:start_dragging\": [\"main\", \"meeting-pill\", \"status-bar\"]"), std::string::npos);
  // An operation that was never granted has no key at all, unlike one with only remote grants,
  // which appears with an empty list.
  EXPECT_EQ(json->find("window:set_position"), std::string::npos);
}

}  // namespace
}  // namespace hesk::config
