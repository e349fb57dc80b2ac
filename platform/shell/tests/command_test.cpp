// The answer channel of a page's command call: one answer, from any copy, and a rejection of its
// own when every copy went without one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/command.h"
#include "support/base/panic.h"
#include "support/base/spawn_thread.h"

namespace hesk::platform {
namespace {

using support::json::Object;
using support::json::Value;

// Keeps every delivery in order, so a second answer would show up as an extra entry. The receiver
// from `deliver` points back at this object, which therefore has to outlive every resolver holding
// it; the tests declare it first. Nothing locks `answers`.
struct Received {
  std::vector<CommandAnswer> answers;
  Resolver::Deliver deliver() {
    return [this](CommandAnswer answer) { answers.push_back(std::move(answer)); };
  }
};

TEST(CommandResolver, OnlyTheFirstAnswerOfAnyCopyCounts) {
  Received got;
  Resolver resolver("get_snapshot", got.deliver());
  Resolver copy = resolver;
  EXPECT_FALSE(copy.answered());
  // The thread holds its own copy of the resolver. Joining it before the checks below makes the
  // unlocked write to `got.answers` visible here and settles which answer came first.
  auto task = support::spawn_thread("answer", [copy] { EXPECT_TRUE(copy.reject(Value("invalid meeting id"))); });
  ASSERT_TRUE(task.join());
  EXPECT_TRUE(resolver.answered());
  EXPECT_FALSE(resolver.resolve(Value(1)));
  EXPECT_FALSE(copy.answer(Value(2)));
  ASSERT_EQ(got.answers.size(), 1u);
  // The leading true marks a rejection. The later 1 and 2 were turned down and left no entry.
  EXPECT_EQ(got.answers[0], (CommandAnswer{true, Value("invalid meeting id")}));
}

TEST(CommandResolver, AResultResolvesWithItsValueOrRejectsWithItsSentence) {
  Received got;
  // Both resolvers are temporaries that die at the end of their statement, so the two entries
  // expected below also show that no extra rejection follows an answer.
  Resolver("a", got.deliver()).answer(Value(Object{{"n", 3}}));
  Resolver("b", got.deliver()).answer(std::unexpected(std::string("backend not started")));
  EXPECT_EQ(got.answers,
            (std::vector<CommandAnswer>{{false, Value(Object{{"n", 3}})}, {true, Value("backend not started")}}));
}

TEST(CommandResolver, TheLastCopyGoneUnansweredRejectsTheCall) {
  Received got;
  {
    Resolver resolver("meeting_engine_get_notes", got.deliver());
    { Resolver copy = resolver; }
    // The inner copy is already destroyed, but `resolver` still lives. Rejecting on the first
    // destroyed copy would fail here.
    EXPECT_TRUE(got.answers.empty()) << "a copy still holds the call";
  }
  ASSERT_EQ(got.answers.size(), 1u);
  // The sentence starts with the name given to the constructor, the only thing that tells the page
  // which call was dropped.
  EXPECT_EQ(got.answers[0], (CommandAnswer{true, Value("meeting_engine_get_notes ended without an answer")}));

  // An answered call says nothing more when it goes.
  got.answers.clear();
  { Resolver("x", got.deliver()).resolve(Value()); }
  EXPECT_EQ(got.answers, (std::vector<CommandAnswer>{{false, Value()}}));
}

TEST(CommandResolver, AReceiverThatPanicsWhenTheCallIsDroppedIsContained) {
  // The silent hook stays in place until after the block, because the panic is raised at the
  // closing brace, when the resolver is destroyed, and not where the receiver is written.
  support::set_panic_hook([](const support::PanicInfo&) {});
  bool reached = false;
  {
    Resolver resolver("x", [&](CommandAnswer) {
      reached = true;
      support::panic("the connection is gone");
    });
  }
  support::reset_panic_hook_for_tests();
  // Without this check the test would also pass if the receiver had never been called.
  EXPECT_TRUE(reached);
}

TEST(CommandHandlers, AnAtOnceBodyAnswersEveryNameItIsGiven) {
  // The wrapped body only returns a result. The handler made from it answers the call and returns
  // true even for an error, since a failed command was still found.
  CommandHandler handler = answer_at_once([](const CommandInvocation& call) -> support::Result<Value> {
    if (call.name == "fail") return std::unexpected(std::string("no"));
    return Value(call.window + " " + call.name + " " + call.json()->dump());
  });
  Received got;
  EXPECT_TRUE(handler(CommandInvocation{"get_snapshot", Value(Object{{"k", 1}}), "main", Resolver("", got.deliver())}));
  EXPECT_TRUE(handler(CommandInvocation{"fail", Value(), "status-bar", Resolver("", got.deliver())}));
  EXPECT_EQ(got.answers,
            (std::vector<CommandAnswer>{{false, Value(R"(main get_snapshot {"k":1})")}, {true, Value("no")}}));
  // A payload of raw bytes has no JSON form, so `json()` gives null. A body that dereferences it
  // unchecked, as the one above does, suits JSON calls only.
  CommandInvocation bytes{"upload", std::vector<std::uint8_t>{1, 2}, "main", Resolver("", nullptr)};
  EXPECT_EQ(bytes.json(), nullptr);
}

TEST(CommandTexts, NotFoundAndRejectionSentences) {
  EXPECT_EQ(command_not_found_text("get_snapshot"), "Command get_snapshot not found");
  struct Case {
    Value rejection;
    const char* text;
  };
  // A string rejection comes out as its bare text, without quotes, and an empty one stays empty.
  // Everything else becomes its JSON dump, so 42 gives "42" and a null value gives "null".
  const Case cases[] = {
      {Value("invalid meeting id"), "invalid meeting id"},
      {Value(""), ""},
      {Value(Object{{"code", 3}, {"message", "busy"}}), R"({"code":3,"message":"busy"})"},
      {Value(), "null"},
      {Value(42), "42"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection_text(c.rejection), c.text) << c.rejection.dump();
}

}  // namespace
}  // namespace hesk::platform
