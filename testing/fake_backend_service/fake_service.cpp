#include "testing/fake_backend_service/fake_service.h"

#include <httplib.h>

#include <iostream>

namespace fake_backend {

namespace {

ReceivedRequest receive(const httplib::Request& req, const httplib::ContentReader* reader) {
  ReceivedRequest out;
  out.method = req.method;
  out.path = req.path;
  for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
  if (reader == nullptr) {
    out.body = req.body;
  } else if (req.is_multipart_form_data()) {
    (*reader)(
        [&](const httplib::MultipartFormData& part) {
          out.parts.push_back({part.name, part.filename, part.content_type, {}});
          return true;
        },
        [&](const char* data, std::size_t size) {
          if (!out.parts.empty()) out.parts.back().content.append(data, size);
          return true;
        });
  } else {
    (*reader)([&](const char* data, std::size_t size) {
      out.body.append(data, size);
      return true;
    });
  }
  return out;
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

bool authorised(const ServiceState& state, const httplib::Request& req) {
  if (!req.has_header("Authorization")) return false;
  return same_secret(req.get_header_value("Authorization"), "Bearer " + state.options().secret);
}

void handle(ServiceState& state, const Route& route, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) {
  ReceivedRequest request = receive(req, reader);
  if (route.recorded) state.record(request);
  if (route.authenticated && !authorised(state, req)) {
    res.status = 401;
    res.set_content("{\"error\":\"missing or wrong bearer secret\"}", "application/json");
    return;
  }
  route.handle(state, request, res);
}

void add_route(httplib::Server& server, ServiceState& state, const Route& route) {
  auto plain = [&state, route](const httplib::Request& req, httplib::Response& res) {
    handle(state, route, req, res, nullptr);
  };
  auto with_body = [&state, route](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) { handle(state, route, req, res, &reader); };
  if (route.method == "GET") {
    server.Get(route.path, plain);
  } else if (route.method == "POST") {
    server.Post(route.path, with_body);
  } else if (route.method == "PUT") {
    server.Put(route.path, with_body);
  } else if (route.method == "PATCH") {
    server.Patch(route.path, with_body);
  } else if (route.method == "DELETE") {
    server.Delete(route.path, with_body);
  }
}

}  // namespace

void ServiceState::record(ReceivedRequest request) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(request));
}

std::vector<ReceivedRequest> ServiceState::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string ServiceState::polish_script() const {
  std::lock_guard lock(mutex_);
  return polish_script_;
}

void ServiceState::set_polish_script(std::string name) {
  std::lock_guard lock(mutex_);
  polish_script_ = std::move(name);
}

int serve(ServiceState& state) {
  httplib::Server server;
  for (const Route& route : route_table()) add_route(server, state, route);
  server.set_tcp_nodelay(true);

  int port = state.options().port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "fake backend: cannot bind 127.0.0.1:" << state.options().port << "\n";
    return 4;
  }
  state.set_port(port);
  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  return server.listen_after_bind() ? 0 : 5;
}

}  // namespace fake_backend
