#pragma once
// For tests: the fake backend service program, started directly on a free port or copied into a
// temporary tree under the real backend's name.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/http/client.h"
#include "support/json/value.h"
#include "support/process/child.h"

namespace hesk::backend_client::testing {

// A bound on real waits for real events (a child starting or ending), never a pause.
inline constexpr auto kRealBound = std::chrono::seconds(20);

inline const std::filesystem::path kFakeBackendPath = TOLVANE_FAKE_BACKEND_PATH;

// Copies the fake to `target` (creating its folders), executable by its owner only.
std::filesystem::path install_fake_backend(const std::filesystem::path& target);

struct FakePart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct FakeRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded
  std::string query;  // as sent, without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<FakePart> parts;

  std::optional<std::string> header(std::string_view name) const;
};

// The fake started by a test, on 127.0.0.1 and a port of the system's choice.
class FakeBackendProgram {
 public:
  explicit FakeBackendProgram(std::string secret, std::vector<std::string> extra_args = {});
  ~FakeBackendProgram();
  FakeBackendProgram(const FakeBackendProgram&) = delete;
  FakeBackendProgram& operator=(const FakeBackendProgram&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& secret() const { return secret_; }

  // Which scripted answer the polish route gives from now on.
  void use_polish_script(const std::string& name);
  // The route ("METHOD pattern", as in the fake's table) answers so from now on.
  void script_answer(const std::string& route, int status, const std::string& body,
                     const std::string& content_type = "application/json");
  // A sequence of answers of one route: each request takes the next; the last one then stays.
  struct Answer {
    int status = 200;
    std::string body;
    int delay_ms = 0;
  };
  void script_answers(const std::string& route, const std::vector<Answer>& answers);
  void clear_answers();
  // Everything the fake received on its service routes, in order.
  std::vector<FakeRequest> received();

 private:
  support::http::HttpClient client_;
  std::string secret_;
  std::optional<support::process::Child> child_;
  int port_ = 0;
};

// A GET of a control route with the bearer secret; the body as JSON.
std::optional<support::json::Value> fake_control_get(const std::string& base_url, const std::string& secret,
                                                     const std::string& path);

}  // namespace hesk::backend_client::testing
