/*
 * Builds the replies and stream steps that tests hand to a route. The factories fill in a Reply by
 * value and leave the other fields at their defaults; json, empty and redirect build on text, and
 * events on chunked. Nothing is sent or waited for here.
 */
#include "testing/http_server/reply.h"

namespace test_http {

Step Step::send(std::string data) { return Step{Kind::Send, std::move(data), nullptr}; }
Step Step::pause(std::shared_ptr<Gate> gate) { return Step{Kind::Pause, {}, std::move(gate)}; }
Step Step::close() { return Step{Kind::Close, {}, nullptr}; }

std::string sse_event(std::string_view data, std::string_view event) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // Splits at each newline: "a\nb" becomes "data: a", "data: b" and a blank line. Empty data still
  // yields one "data: " line, and a trailing newline adds an empty one.
  std::size_t start = 0;
  while (true) {
    std::size_t end = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

Reply Reply::text(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(std::string body, int status) {
  Reply reply = text(std::move(body), status);
  reply.content_type = "application/json";
  return reply;
}

Reply Reply::empty(int status) { return text({}, status); }

Reply Reply::redirect(std::string location, int status) {
  Reply reply = empty(status);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Reply Reply::chunked(std::vector<Step> steps, std::string content_type) {
  Reply reply;
  reply.mode = Mode::Chunked;
  reply.steps = std::move(steps);
  reply.content_type = std::move(content_type);
  return reply;
}

Reply Reply::events(std::vector<Step> steps) { return chunked(std::move(steps), "text/event-stream"); }

Reply Reply::cut_short(std::string sent, std::size_t announced) {
  Reply reply;
  reply.mode = Mode::CutShort;
  reply.body = std::move(sent);
  reply.announced = announced;
  return reply;
}

// Returns the same object so calls can be chained on a factory's result. Store the outcome as a
// Reply, not as a reference, because the temporary ends with the full expression.
Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::held_by(std::shared_ptr<Gate> gate) {
  hold = std::move(gate);
  return *this;
}

}  // namespace test_http
