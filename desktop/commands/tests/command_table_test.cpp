#include "desktop/commands/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/config/ui_catalogue.h"
#include "desktop/shell/testing/app_fixture.h"

namespace hesk::commands {
namespace {

using support::json::Value;

TEST(CommandTable, HoldsTheNamesInMatchingOrderWithTheirKinds) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 176u);
  std::set<std::string_view> names;
  std::size_t sync = 0, starts_task = 0, async = 0;
  for (const CommandSpec& spec : table) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name << " twice";
    sync += spec.kind == CommandKind::sync;
    starts_task += spec.kind == CommandKind::sync_starts_task;
    async += spec.kind == CommandKind::async;
  }
  EXPECT_EQ(sync, 105u);
  EXPECT_EQ(starts_task, 2u);
  EXPECT_EQ(async, 69u);
  struct Case {
    std::size_t position;  // 1-based, as the order of matching counts
    std::string_view name;
    CommandKind kind;
  };
  const Case landmarks[] = {
      {1, "bootstrap", CommandKind::sync},
      {6, "kelo_send", CommandKind::sync_starts_task},
      {17, "developer_problem_choose_project", CommandKind::sync_starts_task},
      {27, "get_backend_endpoint", CommandKind::sync},
      {52, "diagnose_ax", CommandKind::async},
      {56, "stop_enterprise_oauth_listener", CommandKind::sync},
      {101, "open_external", CommandKind::async},
      {129, "meeting_download_whisper_model", CommandKind::async},
      {173, "get_meeting_stt_status", CommandKind::sync},
      {174, "get_diagnostics_upload", CommandKind::sync},
      {175, "get_credential_store", CommandKind::sync},
      {176, "get_sound_settings", CommandKind::sync},
  };
  for (const Case& c : landmarks) {
    ASSERT_EQ(find_command(c.name), c.position - 1) << c.name;
    EXPECT_EQ(table[c.position - 1].kind, c.kind) << c.name;
  }
}

TEST(CommandTable, MatchesOnlyExactNames) {
  for (std::string_view name : {"Bootstrap", "bootstrap ", " bootstrap", "bootstrapx", "bootstra", "", "BOOTSTRAP",
                                "get_backend_endpoint\n", "open-external"}) {
    EXPECT_EQ(find_command(name), std::nullopt) << "'" << name << "'";
  }
  EXPECT_EQ(find_command("bootstrap"), 0u);
}

// Every command the front end sends is in the table, and every key the table requires is one the
// front end always sends.
TEST(CommandTable, CoversEveryCommandOfTheFrontEndsCatalogue) {
  const config::UiCatalogue& catalogue = config::ui_catalogue();
  ASSERT_FALSE(catalogue.commands.empty());
  for (const config::UiCommand& command : catalogue.commands) {
    auto index = find_command(command.name);
    ASSERT_TRUE(index) << command.name << " is not in the table";
    for (const ArgSpec& arg : command_table()[*index].args) {
      if (!arg.required()) continue;
      bool sent = std::find(command.args.begin(), command.args.end(), arg.key) != command.args.end();
      EXPECT_TRUE(sent) << command.name << " requires " << arg.key << ", which the front end does not always send";
    }
  }
}

Value valid_value(ArgType type) {
  switch (type) {
    case ArgType::string:
    case ArgType::optional_string: return Value("x");
    case ArgType::boolean:
    case ArgType::optional_boolean: return Value(true);
    case ArgType::number: return Value(1.5);
    case ArgType::optional_signed: return Value(-1);
    case ArgType::optional_unsigned:
    case ArgType::unsigned_integer: return Value(1);
    case ArgType::string_array: return Value(support::json::Array{Value("a")});
    case ArgType::record: return Value(support::json::Object{});
    case ArgType::record_array: return Value(support::json::Array{});
  }
  return Value();
}

struct Answered {
  platform::CommandAnswer answer;
  std::thread::id thread;
  bool before_return = false;
};

// Calls `name` on a dispatcher with no bodies bound and reports how and where it was answered.
Answered call(const Dispatcher& dispatcher, std::string_view name, Value payload) {
  auto promise = std::make_shared<std::promise<std::pair<platform::CommandAnswer, std::thread::id>>>();
  auto future = promise->get_future();
  platform::Resolver resolver(std::string(name), [promise](platform::CommandAnswer answer) {
    promise->set_value({std::move(answer), std::this_thread::get_id()});
  });
  bool handled = dispatcher.dispatch_command({std::string(name), std::move(payload), "main", resolver});
  EXPECT_TRUE(handled) << name;
  bool before = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (future.wait_for(kAnswerGuard) != std::future_status::ready) {
    ADD_FAILURE() << name << " was never answered";
    return {};
  }
  auto [answer, thread] = future.get();
  return {answer, thread, before};
}

// Each command reaches its own arm, runs where its kind says, and checks each of its required
// keys in parameter order; with every argument given, an unbound arm refuses as not available.
TEST(CommandTable, EveryCommandTakesItsKeysOnTheThreadItsKindSays) {
  shell::testing::AppFixture fixture;
  Dispatcher dispatcher(fixture.app);
  for (const CommandSpec& spec : command_table()) {
    SCOPED_TRACE(std::string(spec.name));
    support::json::Object payload;
    auto check_thread = [&](const Answered& answered) {
      if (spec.kind == CommandKind::async) {
        EXPECT_NE(answered.thread, std::this_thread::get_id());
      } else {
        EXPECT_TRUE(answered.before_return);
        EXPECT_EQ(answered.thread, std::this_thread::get_id());
      }
    };
    for (const ArgSpec& arg : spec.args) {
      if (arg.required()) {
        Answered missing = call(dispatcher, spec.name, Value(payload));
        EXPECT_TRUE(missing.answer.rejected);
        EXPECT_EQ(missing.answer.value, Value(invalid_args_text(arg.key, spec.name,
                                                                "command " + std::string(spec.name) +
                                                                    " missing required key " + std::string(arg.key))));
        check_thread(missing);
      }
      payload.insert_or_assign(std::string(arg.key), valid_value(arg.type));
    }
    Answered whole = call(dispatcher, spec.name, Value(payload));
    EXPECT_TRUE(whole.answer.rejected);
    EXPECT_EQ(whole.answer.value, Value(kNotAvailableText));
    check_thread(whole);
  }
}

}  // namespace
}  // namespace hesk::commands
