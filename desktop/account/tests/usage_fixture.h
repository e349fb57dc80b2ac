#pragma once
// For the account command tests: an application handle over the recording shell and a manual
// clock, with the backend state and the shell's HTTP services registered, and the fake backend
// service started once per suite.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/testing/app_fixture.h"
#include "support/base/env.h"
#include "support/json/value.h"

namespace hesk::account::testing {

struct CommandFixture {
  CommandFixture() {
    states().manage(backend);
    auto environment = std::make_shared<shell::ShellEnvironment>();
    environment->env = support::Env::hermetic();
    // Requests run their deadlines on the test's clock; no proxy variable reaches them.
    environment->http = {fixture.clock, std::make_shared<const support::Env>(support::Env::hermetic()), nullptr};
    states().manage(std::move(environment));
  }

  support::ManagedState& states() { return *fixture.states; }
  const shell::AppHandle& app() const { return fixture.app; }
  void backend_at(std::string base_url, std::string secret) {
    *backend->endpoint.lock() = backend_client::BackendEndpoint{std::move(base_url), std::move(secret)};
  }

  shell::testing::AppFixture fixture;
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
};

// A suite over one fake backend service, started for the whole suite; each test starts with no
// scripted answers and the fake recorded as the running backend.
class SharedFakeBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new backend_client::testing::FakeBackendProgram("shared-secret"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->ok());
    fake_->clear_answers();
    f.backend_at(fake_->base_url(), fake_->secret());
  }

  static inline backend_client::testing::FakeBackendProgram* fake_ = nullptr;
  CommandFixture f;
};

inline std::string json_of(const support::json::Value& value) { return value.dump(); }

}  // namespace hesk::account::testing
