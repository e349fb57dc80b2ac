#include "paster/uia_handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/accessibility/fake/fake_accessibility.h"
#include "support/time/manual_clock.h"

namespace hesk::paster {
namespace {

using platform::FakeAccessibility;
using platform::FakeElement;

class UiaHandlers : public ::testing::Test {
 protected:
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  FakeAccessibility fake{clock};
  std::unique_ptr<platform::AutomationClient> client = fake.connect();

  std::shared_ptr<FakeElement> focus_new() {
    auto e = fake.element();
    fake.focus(e);
    return e;
  }
  // A chain of `depth` empty containers under `top`; the last one gets `leaf`.
  static void hang_at_depth(FakeAccessibility& fake, FakeElement& top, std::size_t depth,
                            std::shared_ptr<FakeElement> leaf) {
    FakeElement* parent = &top;
    std::shared_ptr<FakeElement> holder;
    for (std::size_t level = 1; level < depth; ++level) {
      holder = fake.element();
      parent->add_child(holder);
      parent = holder.get();
    }
    parent->add_child(std::move(leaf));
  }
};

TEST_F(UiaHandlers, FocusedReadRules) {
  struct Case {
    const char* name;
    std::function<void(FakeElement&)> setup;
    bool fast;
    std::optional<std::uint32_t> expected_pid;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"value", [](FakeElement& e) { e.set_value("hello"); }, true, std::nullopt, "hello"},
      {"password field with a value", [](FakeElement& e) { e.set_value("secret").set_password(true); }, true,
       std::nullopt, std::nullopt},
      {"unreadable password flag counts as not a password",
       [](FakeElement& e) { e.set_value("v").set_password(std::nullopt); }, true, std::nullopt, "v"},
      {"value of spaces", [](FakeElement& e) { e.set_value("   "); }, true, std::nullopt, "   "},
      {"empty value falls to the text", [](FakeElement& e) { e.set_value("").set_text("  doc  "); }, true, std::nullopt,
       "  doc  "},
      {"blank text gives nothing", [](FakeElement& e) { e.set_text(" \t\n"); }, true, std::nullopt, std::nullopt},
      {"matching process", [](FakeElement& e) { e.set_value("x").set_process_id(42); }, true, 42u, "x"},
      {"unreadable process id", [](FakeElement& e) { e.set_value("x").set_process_id(std::nullopt); }, true, 42u,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = focus_new();
    c.setup(*e);
    EXPECT_EQ(read_focused(*client, c.fast, c.expected_pid), c.expected) << c.name;
  }
}

TEST_F(UiaHandlers, OtherProcessIsNotRead) {
  auto e = focus_new();
  e->set_value("x").set_process_id(7);
  EXPECT_EQ(read_focused(*client, false, 8u), std::nullopt);
  EXPECT_EQ(e->value_reads(), 0u);
}

TEST_F(UiaHandlers, NothingFocusedGivesNothing) {
  fake.focus(nullptr);
  EXPECT_EQ(read_focused(*client, false, std::nullopt), std::nullopt);
  EXPECT_EQ(read_selection(*client), std::nullopt);
  EXPECT_EQ(describe_focus(*client), std::nullopt);
  EXPECT_FALSE(select_text(*client, "x"));
}

TEST_F(UiaHandlers, DescendantSearchStopsAtFourLevels) {
  struct Case {
    std::size_t depth;
    bool fast;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {1, false, "deep"}, {3, false, "deep"}, {3, true, std::nullopt}, {4, false, "deep"}, {5, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto top = focus_new();
    auto leaf = fake.element();
    leaf->set_value("deep");
    hang_at_depth(fake, *top, c.depth, leaf);
    EXPECT_EQ(read_focused(*client, c.fast, std::nullopt), c.expected) << "depth " << c.depth << " fast " << c.fast;
  }
}

TEST_F(UiaHandlers, DescendantSearchStopsAfter64Elements) {
  struct Case {
    std::size_t empty_before;
    std::optional<std::string> expected;
  };
  // The holder is visited after `empty_before` others (each of which is one visit).
  const Case cases[] = {{63, "found"}, {64, std::nullopt}};
  for (const auto& c : cases) {
    auto top = focus_new();
    for (std::size_t i = 0; i < c.empty_before; ++i) top->add_child(fake.element());
    auto holder = fake.element();
    holder->set_value("found");
    top->add_child(holder);
    EXPECT_EQ(read_focused(*client, false, std::nullopt), c.expected) << c.empty_before;
  }
}

// Every element fetched from the target is a call into it: a search over a wide container must
// stop fetching at the visit limit, not fetch every child and then stop looking.
TEST_F(UiaHandlers, WideContainerCostsAtMostTheVisitLimit) {
  auto top = focus_new();
  std::vector<std::shared_ptr<FakeElement>> children;
  for (std::size_t i = 0; i < 1000; ++i) {
    children.push_back(fake.element());
    top->add_child(children.back());
  }
  EXPECT_EQ(read_focused(*client, false, std::nullopt), std::nullopt);
  std::size_t touched = 0;
  for (const auto& child : children) touched += child->calls() > 0 ? 1 : 0;
  EXPECT_EQ(touched, kMaxSearchVisits);
  for (std::size_t i = kMaxSearchVisits; i < children.size(); ++i) {
    ASSERT_EQ(children[i]->calls(), 0u) << "child " << i << " was fetched past the limit";
  }
  // One step to reach each visited child and one to look under it.
  EXPECT_LE(fake.walk_steps(), 2 * kMaxSearchVisits);
}

TEST_F(UiaHandlers, NestedElementsCountTowardTheVisitLimit) {
  auto top = focus_new();
  auto branch = fake.element();
  top->add_child(branch);
  for (int i = 0; i < 64; ++i) branch->add_child(fake.element());  // 65 visits with the branch
  auto holder = fake.element();
  holder->set_value("late");
  top->add_child(holder);
  EXPECT_EQ(read_focused(*client, false, std::nullopt), std::nullopt);
}

TEST_F(UiaHandlers, PasswordChildIsSkippedButItsChildrenAreSearched) {
  auto top = focus_new();
  auto secret = fake.element();
  secret->set_value("secret").set_password(true);
  auto inner = fake.element();
  inner->set_text("inner");
  secret->add_child(inner);
  top->add_child(secret);
  EXPECT_EQ(read_focused(*client, false, std::nullopt), "inner");
  EXPECT_EQ(secret->value_reads(), 0u);
}

TEST_F(UiaHandlers, UnwalkableTreeGivesNothing) {
  auto top = focus_new();
  auto holder = fake.element();
  holder->set_value("unreached");
  top->add_child(holder);
  top->fail_children(true);
  EXPECT_EQ(read_focused(*client, false, std::nullopt), std::nullopt);

  top->fail_children(false);
  fake.fail_tree_walker(true);
  const std::size_t steps = fake.walk_steps();
  EXPECT_EQ(read_focused(*client, false, std::nullopt), std::nullopt);
  EXPECT_EQ(fake.walk_steps(), steps);
  EXPECT_EQ(holder->calls(), 0u);
}

TEST_F(UiaHandlers, SelectionRead) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    bool password;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"first range", {{6, 5}, {0, 5}}, false, "world"},
      {"no range", {}, false, std::nullopt},
      {"blank range", {{5, 1}}, false, std::nullopt},
      {"password field", {{0, 5}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = focus_new();
    e->set_text("hello world").set_selection(c.ranges).set_password(c.password);
    EXPECT_EQ(read_selection(*client), c.expected) << c.name;
  }
  focus_new()->set_value("no text interface");
  EXPECT_EQ(read_selection(*client), std::nullopt);
}

TEST_F(UiaHandlers, DescribeFocusNamesTheControlType) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::int32_t> type;
    FocusName expected;
  };
  const Case cases[] = {
      {"Message", 50004, {"Message", "Edit"}},
      {std::nullopt, 50030, {"", "Document"}},
      {"Box", std::nullopt, {"Box", ""}},
      {"Odd", 50041, {"Odd", ""}},
  };
  for (const auto& c : cases) {
    auto e = focus_new();
    e->set_name(c.name).set_control_type(c.type).set_password(true);
    EXPECT_EQ(describe_focus(*client), c.expected) << c.expected.name;
  }
}

TEST(ControlTypeName, CoversTheStandardRange) {
  struct Case {
    std::int32_t id;
    std::string_view name;
  };
  const Case cases[] = {{49999, ""},       {50000, "Button"}, {50004, "Edit"},   {50020, "Text"}, {50025, "Custom"},
                        {50032, "Window"}, {50033, "Pane"},   {50040, "AppBar"}, {50041, ""},     {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(control_type_name(c.id), c.name) << c.id;
}

TEST_F(UiaHandlers, SelectTextNeedsExactlyOneOccurrence) {
  struct Case {
    const char* name;
    std::string field;
    std::string wanted;
    bool selected;
    std::vector<std::pair<std::size_t, std::size_t>> selection;
  };
  const Case cases[] = {
      {"once", "say hello there", "hello", true, {{4, 5}}},
      {"twice", "hello hello", "hello", false, {}},
      {"overlapping occurrences count", "aaa", "aa", false, {}},
      {"absent", "hello", "bye", false, {}},
  };
  for (const auto& c : cases) {
    auto e = focus_new();
    e->set_text(c.field);
    EXPECT_EQ(select_text(*client, c.wanted), c.selected) << c.name;
    EXPECT_EQ(e->selection_ranges(), c.selection) << c.name;
  }
}

TEST_F(UiaHandlers, SelectTextWithEmptyTextTouchesNothing) {
  focus_new()->set_text("abc");
  const auto before = fake.focus_queries();
  EXPECT_FALSE(select_text(*client, ""));
  EXPECT_EQ(fake.focus_queries(), before);
}

TEST_F(UiaHandlers, SelectTextFailsWhenTheFieldRefuses) {
  auto e = focus_new();
  e->set_text("one two").fail_select(true);
  EXPECT_FALSE(select_text(*client, "two"));
  // Value-only fields cannot be selected in.
  focus_new()->set_value("one two");
  EXPECT_FALSE(select_text(*client, "two"));
}

TEST_F(UiaHandlers, UnavailableRepliesAreEmpty) {
  EXPECT_FALSE(std::get<FocusInfo>(unavailable_reply(DescribeFocus{})).focus);
  EXPECT_FALSE(std::get<Text>(unavailable_reply(ReadFocused{})).text);
  EXPECT_FALSE(std::get<Text>(unavailable_reply(SelectText{"x"})).text);
}

}  // namespace
}  // namespace hesk::paster
