#pragma once
// What the assistant tests share: an application over the recording shell and a manual clock,
// the assistant's state registered empty, the environment as an overlay on nothing, and reads of
// the assistant's events.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/assistant/kelo_state.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/testing/app_fixture.h"
#include "support/base/env.h"

namespace hesk::assistant::testing {

inline constexpr auto kRealBound = std::chrono::seconds(20);

struct KeloFixture {
  // `env` is what the assistant reads as its environment; the machine's own never leaks in.
  explicit KeloFixture(support::Env env = support::Env::hermetic()) {
    auto environment = std::make_shared<shell::ShellEnvironment>();
    environment->env = std::move(env);
    fx.states->manage(environment);
    fx.states->manage(state);
  }

  // The "kelo-*" events so far as "name payload" lines, the payload as compact JSON.
  std::vector<std::string> kelo_events() const {
    std::vector<std::string> out;
    const auto all = fx.shell->emitted();
    for (std::size_t i = forgotten; i < all.size(); ++i) {
      if (all[i].name.starts_with("kelo-")) out.push_back(all[i].name + " " + all[i].payload.dump());
    }
    return out;
  }
  // Later reads start after the events emitted so far.
  void forget_events() { forgotten = fx.shell->emitted().size(); }
  // Waits, at most kRealBound of real time, until `count` events of that name have come from a
  // stream's task. A bound on a real event, never a pause.
  bool wait_for_event(std::string_view name, std::size_t count = 1) const {
    const auto until = std::chrono::steady_clock::now() + kRealBound;
    for (;;) {
      std::size_t seen = 0;
      const auto all = fx.shell->emitted();
      for (std::size_t i = forgotten; i < all.size(); ++i) seen += all[i].name == name ? 1 : 0;
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::yield();
    }
  }
  void store_credentials(std::string url, std::string token) {
    *state->credentials.lock() = KeloCredentials{std::move(url), std::move(token)};
  }

  shell::testing::AppFixture fx;
  std::size_t forgotten = 0;
  std::shared_ptr<KeloState> state = std::make_shared<KeloState>();
};

}  // namespace hesk::assistant::testing
