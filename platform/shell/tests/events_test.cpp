/*
 * Exercises the recording shell's event bus, command calls, deep links and optional facilities,
 * along with the adapter that emits through a shell. A test plays the page, the system or a second
 * launch through calls such as `page_emit`, `invoke` and `open_deep_links`, then compares what the
 * handlers heard with what the shell recorded. `emitted()` holds what the core sent, while
 * `log_of` gives the operations of one area as text in call order. Each test builds its own shell,
 * so listeners, scripted failures and records never carry over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/shell/fake/recording_shell.h"
#include "platform/shell/shell_app_events.h"
#include "support/base/spawn_thread.h"

namespace hesk::platform::fake {
namespace {

using support::json::Value;

// Bounds the wait for an answer from another thread, so a lost answer fails the test instead of
// hanging it.
constexpr auto kGuard = std::chrono::seconds(10);

// What one listener heard, as "<event> <payload> from <label or core>".
struct Heard {
  std::vector<std::string> lines;
  // The listener holds a pointer to this object, so the object must stay in place while events can
  // still arrive. The event name is copied because the listener outlives this call. A source
  // without a window label is written as "core".
  EventHandler handler(std::string event) {
    return [this, event](const Value& payload, const EventSource& source) {
      lines.push_back(event + " " + payload.dump() + " from " + source.window.value_or("core"));
    };
  }
};

TEST(RecordingShellEvents, EventsReachOnlyTheListenersOfTheirName) {
  RecordingShell shell;
  Heard ready, stop, state;
  ListenerId ready_id = shell.listen("frontend-ready", ready.handler("frontend-ready"));
  shell.listen("meeting/request-stop", stop.handler("meeting/request-stop"));
  shell.listen("app-state", state.handler("app-state"));

  // A page's event carries the label of its window, which is where "from status-bar" below comes
  // from.
  shell.page_emit("status-bar", "frontend-ready", Value(nullptr));
  shell.page_emit("main", "meeting/request-stop", Value(support::json::Object{{"id", "m1"}}));
  ASSERT_TRUE(shell.emit("app-state", Value(support::json::Object{{"state", "idle"}})));
  // Sent to one window only: the core's listeners do not hear it.
  ASSERT_TRUE(shell.emit_to("main", "app-state", Value("only main")));
  EXPECT_TRUE(shell.unlisten(ready_id));
  EXPECT_FALSE(shell.unlisten(ready_id));
  // Repeats the first event after its listener was removed; the single line in `ready` shows that
  // the removal took effect.
  shell.page_emit("status-bar", "frontend-ready", Value(nullptr));

  EXPECT_EQ(ready.lines, std::vector<std::string>{"frontend-ready null from status-bar"});
  EXPECT_EQ(stop.lines, std::vector<std::string>{"meeting/request-stop {\"id\":\"m1\"} from main"});
  EXPECT_EQ(state.lines, std::vector<std::string>{"app-state {\"state\":\"idle\"} from core"});
  // Only the core's two sends are recorded, not the pages' events. An empty target means every
  // window.
  EXPECT_EQ(shell.emitted(), (std::vector<EmittedEvent>{
                                 {std::nullopt, "app-state", Value(support::json::Object{{"state", "idle"}})},
                                 {"main", "app-state", Value("only main")},
                             }));
  // The second `unlisten` is logged too, as "unknown", because its id no longer leads to an event
  // name.
  EXPECT_EQ(shell.log_of("events"), (std::vector<std::string>{
                                        "events: listen frontend-ready",
                                        "events: listen meeting/request-stop",
                                        "events: listen app-state",
                                        "events: emit app-state {\"state\":\"idle\"}",
                                        "events: emit_to main app-state \"only main\"",
                                        "events: unlisten frontend-ready",
                                        "events: unlisten unknown",
                                    }));
}

TEST(RecordingShellEvents, EventNamesAreChecked) {
  struct Case {
    const char* name;
    bool valid;
  };
  // The accepted names use letters, hyphens, slashes, colons and underscores. The refused ones are
  // the empty name and names with a space, a non-ASCII letter or a dot.
  const Case cases[] = {
      {"voice-status", true},
      {"deep-link://new-url", true},
      {"meeting/request-stop", true},
      {"learning_saved", true},
      {"", false},
      {"voice status", false},
      {"caf\xC3\xA9", false},
      {"a.b", false},
  };
  for (const Case& c : cases) {
    // A fresh shell for each case keeps the count exact: a valid name leaves two records, one from
    // each call, and a refused name leaves none.
    RecordingShell shell;
    auto to_all = shell.emit(c.name, Value(nullptr));
    auto to_one = shell.emit_to("main", c.name, Value(nullptr));
    // The name is dumped as JSON so that an empty name or one with a space is readable in a
    // failure message.
    EXPECT_EQ(to_all.has_value(), c.valid) << support::json::Value(c.name).dump();
    EXPECT_EQ(to_one.has_value(), c.valid) << support::json::Value(c.name).dump();
    EXPECT_EQ(shell.emitted().size(), c.valid ? 2u : 0u) << support::json::Value(c.name).dump();
  }
  RecordingShell shell;
  EXPECT_EQ(shell.emit("voice status", Value(nullptr)).error(), "invalid event name: \"voice status\"");
}

TEST(RecordingShellEvents, AppEventsAdapterEmitsToEveryWindowAndDropsErrors) {
  RecordingShell shell;
  ShellAppEvents events(shell);
  events.emit("nav-settings", Value(nullptr));
  events.emit("not valid", Value(nullptr));
  // The adapter returns nothing, so the record is the only evidence: the valid name arrived with
  // no single target, and the refused one left no entry.
  EXPECT_EQ(shell.emitted(), (std::vector<EmittedEvent>{{std::nullopt, "nav-settings", Value(nullptr)}}));
}

TEST(RecordingShellCommands, CallsNoHandlerTakesAreRejectedAsNotFound) {
  RecordingShell shell;
  // With no handler set, the call is answered at once instead of staying open.
  EXPECT_EQ(shell.invoke("main", "get_snapshot")->answer(),
            (CommandAnswer{true, Value("Command get_snapshot not found")}));

  std::vector<std::string> seen;
  // The return value decides who answers. False leaves the call to the shell, which rejects it as
  // not found; true means the handler has taken it over.
  shell.set_command_handler([&](CommandInvocation call) {
    seen.push_back(call.window + " " + call.name);
    if (call.name != "get_snapshot") return false;
    // Null when the payload is raw bytes, in which case the echo falls back to a null value.
    const auto* args = std::get_if<Value>(&call.payload);
    call.resolver.resolve(Value(support::json::Object{{"echo", args ? (*args)["reason"] : Value()}}));
    return true;
  });
  EXPECT_EQ(shell.invoke("status-bar", "get_snapshot", Value(support::json::Object{{"reason", "x"}}))->answer(),
            (CommandAnswer{false, Value(support::json::Object{{"echo", "x"}})}));
  // Names match exactly: a different case is another command.
  EXPECT_EQ(shell.invoke("main", "Get_Snapshot")->answer(),
            (CommandAnswer{true, Value("Command Get_Snapshot not found")}));
  // The handler saw both calls, so it was its own exact comparison that turned "Get_Snapshot"
  // away, not a filter in the shell.
  EXPECT_EQ(seen, (std::vector<std::string>{"status-bar get_snapshot", "main Get_Snapshot"}));
}

TEST(RecordingShellCommands, AHandlerCanAnswerLaterFromAnotherThreadAndOnlyOnce) {
  RecordingShell shell;
  support::ThreadHandle task;
  // Starts as true so that the false expected at the end can only come from the refused second
  // answer.
  bool second_answer_taken = true;
  shell.set_command_handler([&](CommandInvocation call) {
    // The resolver is copied into the thread because `call` is gone once the handler returns,
    // which may be before the answer is given.
    task = support::spawn_thread("answer", [&, resolver = call.resolver]() mutable {
      resolver.reject(Value("invalid meeting id"));
      second_answer_taken = resolver.resolve(Value(nullptr));
    });
    return true;
  });
  auto pending = shell.invoke("main", "meeting_engine_get_notes", std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(pending->wait(kGuard), (CommandAnswer{true, Value("invalid meeting id")}));
  // The wait can end right after the rejection, while the thread is still trying its second
  // answer. Joining first makes `second_answer_taken` final before it is read.
  ASSERT_TRUE(task.join().has_value());
  EXPECT_FALSE(second_answer_taken);
  EXPECT_EQ(pending->answer(), (CommandAnswer{true, Value("invalid meeting id")}));
}

TEST(RecordingShellDeepLinks, OpenedLinksReachHandlersAndTheEventBus) {
  RecordingShell shell;
  DeepLink* links = shell.deep_link();
  ASSERT_NE(links, nullptr);
  // `handle_arguments` opens links of registered schemes only, so this has to come before the
  // launches below.
  ASSERT_TRUE(links->register_scheme("tolvane"));
  std::vector<std::vector<std::string>> opened;
  links->on_open_url([&](const std::vector<std::string>& urls) { opened.push_back(urls); });
  Heard bus;
  shell.listen("deep-link://new-url", bus.handler("deep-link://new-url"));

  ASSERT_TRUE(shell.open_deep_links({"tolvane://auth/callback?token=abc"}));
  // A second launch's arguments: only links of a registered scheme are opened, whatever the
  // scheme's letter case; other arguments, and links of a scheme that only begins like it, open
  // nothing.
  links->handle_arguments({"/usr/bin/tolvane", "TOLVANE://auth/callback?token=x", "https://example.test/"});
  // No argument here qualifies, and the handler must not be called with an empty list either:
  // `opened` stays at two entries.
  links->handle_arguments({"/usr/bin/tolvane", "--tolvane-autostart", "tolvane", "tolvanes://x"});

  // The scheme is matched without regard to case, but the link is handed on exactly as it was
  // written.
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"tolvane://auth/callback?token=abc"},
                                                           {"TOLVANE://auth/callback?token=x"}}));
  // Each opening reaches the bus as one event from the core whose payload is an array, even for a
  // single link.
  EXPECT_EQ(bus.lines, (std::vector<std::string>{
                           "deep-link://new-url [\"tolvane://auth/callback?token=abc\"] from core",
                           "deep-link://new-url [\"TOLVANE://auth/callback?token=x\"] from core",
                       }));
}

TEST(RecordingShellDeepLinks, StartLinksAndSecondInstancesComeAsScripted) {
  RecordingShell shell;
  using Links = std::optional<std::vector<std::string>>;
  EXPECT_EQ(shell.deep_link()->current().value(), Links());
  shell.set_start_links(std::vector<std::string>{"tolvane://auth/callback?token=t"});
  EXPECT_EQ(shell.deep_link()->current().value(), Links(std::vector<std::string>{"tolvane://auth/callback?token=t"}));
  // The scripted failure wins over the start links set above, which are still in place.
  shell.fail("deep-link", "current", "no links facility");
  EXPECT_EQ(shell.deep_link()->current().error(), "no links facility");

  std::vector<std::string> launches;
  shell.single_instance()->on_second_instance(
      [&](const std::vector<std::string>& arguments, const std::string& folder) {
        launches.push_back(std::to_string(arguments.size()) + " args in " + folder);
      });
  ASSERT_TRUE(shell.launch_second_instance({"/usr/bin/tolvane", "x"}, "/home/user"));
  // The count of two includes the program's own path, so a handler receives the whole command
  // line.
  EXPECT_EQ(launches, std::vector<std::string>{"2 args in /home/user"});
}

TEST(RecordingShellFacilities, MissingFacilitiesAreNull) {
  // One flag for each of the six facilities checked below, all switched off.
  RecordingShell shell(Facilities{false, false, false, false, false, false});
  EXPECT_EQ(shell.autostart(), nullptr);
  EXPECT_EQ(shell.single_instance(), nullptr);
  EXPECT_EQ(shell.deep_link(), nullptr);
  EXPECT_EQ(shell.notifications(), nullptr);
  EXPECT_EQ(shell.updater(), nullptr);
  EXPECT_EQ(shell.process(), nullptr);
  // Without the facility there is nobody to deliver to, so these calls report failure instead of
  // reaching through a null pointer.
  EXPECT_FALSE(shell.open_deep_links({"tolvane://x"}));
  EXPECT_FALSE(shell.launch_second_instance({}, "/"));
}

}  // namespace
}  // namespace hesk::platform::fake
