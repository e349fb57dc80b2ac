#pragma once
// The shell state fixture with what the account commands read: the backend state, empty until a
// test starts the fake backend service as a child on a free loopback port and records it there.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/shell/tests/shell_state_fixture.h"

namespace hesk::account::testing {

class AccountCommandTest : public shell::testing::ShellStateTest {
 protected:
  AccountCommandTest() { fx.states->manage(backend); }

  // Starts the fake and records its endpoint as the running backend's.
  void start_backend() {
    fake = std::make_unique<backend_client::testing::FakeBackendProgram>("s3cret");
    ASSERT_TRUE(fake->ok()) << "the fake backend did not start";
    *backend->endpoint.lock() = backend_client::BackendEndpoint{fake->base_url(), fake->secret()};
  }

  // Leaves the endpoint's lock poisoned, as a holder that failed would.
  void poison_backend_state() {
    try {
      auto guard = backend->endpoint.lock();
      throw std::runtime_error("boom while holding the backend state");
    } catch (const std::runtime_error&) {
    }
  }

  // What the fake received on `method` `path` (as sent), in order.
  std::vector<backend_client::testing::FakeRequest> requests_to(std::string_view method, std::string_view path) {
    std::vector<backend_client::testing::FakeRequest> out;
    for (auto& request : fake->received()) {
      if (request.method == method && request.path == path) out.push_back(std::move(request));
    }
    return out;
  }

  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::unique_ptr<backend_client::testing::FakeBackendProgram> fake;
};

}  // namespace hesk::account::testing
