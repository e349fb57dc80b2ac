#pragma once
// For the account command tests: an application over the fake backend service, which also
// stands in for the cloud account service (CLOUD_API_URL names it) and, once a workspace
// sign-in naming it is stored, for the workspace server.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/testing/app_fixture.h"
#include "support/base/env.h"

namespace hesk::account::testing {

class CloudBackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    use_env(support::Env::hermetic().set("CLOUD_API_URL", fake.base_url()));
    start_backend();
  }

  // The shell environment the commands read: `env` for their switches, nothing from the machine.
  void use_env(support::Env env) {
    auto environment = std::make_shared<shell::ShellEnvironment>();
    environment->env = std::move(env);
    environment->http.env = std::make_shared<const support::Env>(support::Env::hermetic());
    if (!fx.states->is_managed<shell::ShellEnvironment>()) {
      fx.states->manage(environment);
    } else {
      *fx.states->state<shell::ShellEnvironment>() = *environment;
    }
  }

  void start_backend() { *backend.endpoint.lock() = backend_client::BackendEndpoint{fake.base_url(), fake.secret()}; }
  void stop_backend() { backend.endpoint.lock()->reset(); }

  // "METHOD path" of every request the fake received, in order.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    for (const auto& request : fake.received()) out.push_back(request.method + " " + request.path);
    return out;
  }

  backend_client::testing::FakeBackendProgram fake{"account-secret"};
  shell::testing::AppFixture fx;
  backend_client::BackendState backend;
};

}  // namespace hesk::account::testing
