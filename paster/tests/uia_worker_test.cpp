#include "paster/uia_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/accessibility/fake/fake_accessibility.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace hesk::paster {
namespace {

using namespace std::chrono_literals;
using platform::FakeAccessibility;
using platform::FakeElement;

// Failure guard for waits on other threads; never a pause in a passing test.
constexpr auto kWorkerBound = 10s;

long millis(support::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A read on its own thread, with when it returned on the test clock.
struct Caller {
  Caller(UiaWorker& worker, support::Clock& clock, std::chrono::milliseconds limit, std::string name = "caller")
      : thread(support::spawn_thread(std::move(name), [this, &worker, &clock, limit] {
          result = worker.uia_read_focused(false, std::nullopt, limit);
          returned_at = clock.now();
          done = true;
        })) {}
  void join() { (void)thread.join(); }

  std::optional<std::string> result;
  support::SteadyTime returned_at;
  std::atomic<bool> done{false};
  support::ThreadHandle thread;
};

class Worker : public ::testing::Test {
 protected:
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<FakeAccessibility> fake = std::make_shared<FakeAccessibility>(clock);
  // Declared last: destroyed first, while the fake and the clock still exist.
  std::unique_ptr<UiaWorker> worker = std::make_unique<UiaWorker>(fake, clock);

  // Each call into the focused element costs `cost` on the clock.
  std::shared_ptr<FakeElement> focus_slow(std::string value, support::Duration cost) {
    auto e = fake->element();
    e->set_value(std::move(value)).set_call_cost(cost);
    fake->focus(e);
    return e;
  }
  void wait_parked(std::size_t n) { ASSERT_TRUE(clock->wait_for_waiters(n, kWorkerBound)) << n << " waiters"; }
};

TEST_F(Worker, FirstRequestStartsItAndRequestsAreServedInOrder) {
  EXPECT_EQ(fake->connects(), 0u);
  // read_focused makes two calls on the element (password flag, value): 50 ms each.
  auto element = focus_slow("text", 50ms);
  const auto t0 = clock->now();
  Caller first(*worker, *clock, 700ms, "first");
  wait_parked(2);  // first caller's wait, worker inside the element
  EXPECT_EQ(fake->connects(), 1u);
  Caller second(*worker, *clock, 450ms, "second");
  wait_parked(3);
  clock->advance(50ms);
  wait_parked(3);
  clock->advance(50ms);  // the first request is done; the second begins
  first.join();
  EXPECT_EQ(first.result, "text");
  EXPECT_EQ(millis(first.returned_at - t0), 100);
  EXPECT_FALSE(second.done.load());
  wait_parked(2);
  clock->advance(50ms);
  wait_parked(2);
  clock->advance(50ms);
  second.join();
  EXPECT_EQ(second.result, "text");
  EXPECT_EQ(millis(second.returned_at - t0), 200);
  EXPECT_EQ(fake->connects(), 1u);
}

TEST_F(Worker, EachCallerWaitsAtMostItsOwnLimit) {
  const std::chrono::milliseconds limits[] = {kPasteConfirmLimit, kFastReadLimit,    kTraySelectionLimit,
                                              kThoroughReadLimit, kDiagnosticsLimit, kSelectTextLimit};
  const long expected[] = {60, 80, 300, 450, 500, 700};
  for (std::size_t i = 0; i < std::size(limits); ++i) {
    auto local_clock = std::make_shared<support::ManualClock>();
    auto local_fake = std::make_shared<FakeAccessibility>(local_clock);
    auto element = local_fake->element();
    element->set_value("slow").set_call_cost(2s);
    local_fake->focus(element);
    auto local_worker = std::make_unique<UiaWorker>(local_fake, local_clock);

    Caller blocker(*local_worker, *local_clock, 999ms, "blocker");
    ASSERT_TRUE(local_clock->wait_for_waiters(2, kWorkerBound));
    const auto queued_at = local_clock->now();
    Caller caller(*local_worker, *local_clock, limits[i]);
    ASSERT_TRUE(local_clock->wait_for_waiters(3, kWorkerBound));
    local_clock->advance(limits[i] - 1ms);
    EXPECT_FALSE(caller.done.load()) << expected[i];
    local_clock->advance(1ms);
    caller.join();
    EXPECT_EQ(caller.result, std::nullopt) << expected[i];
    EXPECT_EQ(millis(caller.returned_at - queued_at), expected[i]);

    element->set_call_cost({});
    local_clock->advance(2s);  // lets the worker finish the blocker's read
    blocker.join();
    local_worker.reset();
  }
}

TEST_F(Worker, ShortReadBehindADeepReadGetsNoAnswer) {
  // A deep read that takes 450 ms: the focused container has no value, the search finds one.
  auto top = fake->element();
  auto slow_child = fake->element();
  slow_child->set_value("deep").set_call_cost(225ms);  // password flag and value
  top->add_child(slow_child);
  fake->focus(top);
  const auto t0 = clock->now();
  Caller deep(*worker, *clock, kThoroughReadLimit + 50ms, "deep");
  wait_parked(2);
  Caller quick(*worker, *clock, kPasteConfirmLimit, "quick");
  wait_parked(3);
  clock->advance(60ms);
  quick.join();
  EXPECT_EQ(quick.result, std::nullopt);
  EXPECT_EQ(millis(quick.returned_at - t0), 60);
  clock->advance(165ms);
  wait_parked(2);
  // The worker is inside the last slow call; the quick request still queued behind it runs free.
  slow_child->set_call_cost({});
  clock->advance(225ms);
  deep.join();
  EXPECT_EQ(deep.result, "deep");
  EXPECT_EQ(millis(deep.returned_at - t0), 450);
}

TEST_F(Worker, FullQueueWaitIsBoundedByTheLimit) {
  auto element = focus_slow("v", 2s);
  Caller blocker(*worker, *clock, 999ms, "blocker");
  wait_parked(2);
  std::vector<std::unique_ptr<Caller>> queued;
  for (std::size_t i = 0; i < UiaWorker::kQueueCapacity; ++i) {
    queued.push_back(std::make_unique<Caller>(*worker, *clock, 999ms, "queued"));
  }
  wait_parked(2 + UiaWorker::kQueueCapacity);
  const auto t0 = clock->now();
  Caller late(*worker, *clock, kPasteConfirmLimit, "late");
  wait_parked(3 + UiaWorker::kQueueCapacity);
  clock->advance(kPasteConfirmLimit);
  late.join();
  EXPECT_EQ(late.result, std::nullopt);
  EXPECT_EQ(millis(late.returned_at - t0), 60);

  element->set_call_cost({});
  clock->advance(2s);
  blocker.join();
  for (auto& q : queued) q->join();
}

TEST_F(Worker, PasswordFieldGivesNothing) {
  auto e = fake->element();
  e->set_value("secret").set_password(true);
  fake->focus(e);
  EXPECT_EQ(worker->read_focused_value_fast(std::nullopt), std::nullopt);
  EXPECT_EQ(worker->read_focused_value_first(std::nullopt), std::nullopt);
  EXPECT_EQ(e->value_reads(), 0u);
}

TEST_F(Worker, FastAndThoroughReadsDifferOnDescendants) {
  auto top = fake->element();
  auto a = fake->element();
  auto b = fake->element();
  auto c = fake->element();
  c->set_value("third level");
  b->add_child(c);
  a->add_child(b);
  top->add_child(a);
  fake->focus(top);
  EXPECT_EQ(worker->read_focused_value_fast(std::nullopt), std::nullopt);
  EXPECT_EQ(worker->read_focused_value_first(std::nullopt), "third level");
}

TEST_F(Worker, RepliesOfEachKind) {
  auto e = fake->element();
  e->set_name("Body").set_control_type(platform::kControlTypeDocument).set_text("alpha beta").set_selection({{6, 4}});
  fake->focus(e);
  EXPECT_EQ(worker->describe_focus(kDiagnosticsLimit), (FocusName{"Body", "Document"}));
  EXPECT_EQ(worker->uia_read_selection(kTraySelectionLimit), "beta");
  EXPECT_TRUE(worker->select_text("alpha"));
  EXPECT_EQ(e->selection_ranges(), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}}));
}

TEST_F(Worker, NoAutomationServiceAnswersEmptyAtOnce) {
  fake->fail_connect(true);
  auto e = fake->element();
  e->set_value("x");
  fake->focus(e);
  EXPECT_EQ(worker->read_focused_value_first(std::nullopt), std::nullopt);
  EXPECT_EQ(worker->describe_focus(kDiagnosticsLimit), std::nullopt);
  EXPECT_FALSE(worker->select_text("x"));
  EXPECT_EQ(e->calls(), 0u);
}

TEST_F(Worker, ForegroundProcessZeroIsNothing) {
  struct Case {
    std::optional<std::uint32_t> reported;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {{std::nullopt, std::nullopt}, {0u, std::nullopt}, {4242u, 4242u}};
  for (const auto& c : cases) {
    fake->set_foreground_process_id(c.reported);
    EXPECT_EQ(worker->foreground_process_id(), c.expected);
  }
}

}  // namespace
}  // namespace hesk::paster
