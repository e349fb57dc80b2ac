#pragma once
// The fake backend service: what it was told at start, what it has received, and its route
// table. A route is one row of route_table(); later routes of the real service join there.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Response;
}

namespace fake_backend {

struct ServiceOptions {
  int port = -1;               // 0: any free port
  std::string secret;          // the bearer secret every authenticated route wants
  std::string polish_script = "normal";
  std::string health = "ok";   // ok (200), no-content (204), not-found (404), unavailable (503)
  std::string start = "serve"; // serve; exit (ends at once with status 3); ignore-term
  std::vector<std::string> args;  // the command line as given
};

struct ReceivedPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // empty for multipart bodies
  std::vector<ReceivedPart> parts;  // in the order they came
};

class ServiceState {
 public:
  explicit ServiceState(ServiceOptions options) : options_(std::move(options)), polish_script_(options_.polish_script) {}

  const ServiceOptions& options() const { return options_; }
  int port() const { return port_; }
  void set_port(int port) { port_ = port; }

  void record(ReceivedRequest request);
  std::vector<ReceivedRequest> received() const;
  std::string polish_script() const;
  void set_polish_script(std::string name);

 private:
  const ServiceOptions options_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
  std::string polish_script_;
};

struct Route {
  std::string method;
  std::string path;
  bool authenticated = true;  // the bearer secret is checked before the handler runs
  bool recorded = true;       // kept for /__fake/requests
  std::function<void(ServiceState&, const ReceivedRequest&, httplib::Response&)> handle;
};

std::vector<Route> route_table();

// Binds 127.0.0.1 at the options' port, prints "listening on 127.0.0.1:{port}" on standard
// output and serves until the process is ended. Returns an exit status
// when it cannot serve.
int serve(ServiceState& state);

}  // namespace fake_backend
