/*
 * Holds the canned polish answers as a list built on first use and searched by name. Most are
 * event streams cut into chunks, each with one trait a reader must survive, and two are plain
 * error answers. The pointers handed out lead into that one list, which is never changed after it
 * is built.
 */
#include "testing/fake_backend_service/polish_scripts.h"

#include <algorithm>

namespace fake_backend {

namespace {

// Every shape the reader has to cope with: a comment, named and unnamed events, CR LF line ends,
// several data lines under one name, a data line that is not JSON, one without the blank after
// the colon, a "[DONE]" before the end and characters of two, three and four bytes.
const std::string kNormalBody =
    ": stream opened\n"
    "event: status\n"
    "data: {\"phase\":\"transcribing\",\"transcript\":\"h\xC3\xA9llo w\xC3\xB6rld\"}\n"
    "\n"
    "event: token\r\n"
    "data: {\"token\":\"H\xC3\xA9\"}\r\n"
    "data: {\"token\":\"llo \xF0\x9F\x91\x8B\"}\r\n"
    "\r\n"
    "data: {\"token\":\"!\"}\n"
    "data: not json\n"
    "data:{\"token\":\"no blank after the colon\"}\n"
    "event: status\n"
    "data: {\"phase\":\"polishing\"}\n"
    "\n"
    "data: [DONE]\n"
    "event: done\n"
    "data: {\"recording_id\":\"rec-1\",\"transcript\":\"h\xC3\xA9llo w\xC3\xB6rld\","
    "\"polished\":\"H\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x82\xAC!\",\"model_used\":\"polish-small\",\"confidence\":1,"
    "\"examples_used\":2,\"audio_id\":\"aud-1\",\"target_app\":\"notes\",\"latency_ms\":{\"transcribe\":12,"
    "\"embed\":3,\"retrieve\":4,\"polish\":50,\"total\":69}}\n"
    "\n";

// Piece sizes that wander across every kind of boundary.
std::vector<std::string> odd_pieces(const std::string& body) {
  // The sizes repeat in this order until the body is used up, and the last piece is cut to what is
  // left: 10 bytes become pieces of 1, 2, 3 and 4. Joined again, the pieces give the very same
  // bytes.
  static constexpr std::size_t kSizes[] = {1, 2, 3, 5, 7, 11, 13};
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t size = std::min(kSizes[i % std::size(kSizes)], body.size() - at);
    pieces.push_back(body.substr(at, size));
    at += size;
  }
  return pieces;
}

std::vector<PolishScript> make_scripts() {
  std::vector<PolishScript> scripts;
  scripts.push_back({"normal", 200, "text/event-stream", {kNormalBody}, false});
  scripts.push_back({"odd_chunks", 200, "text/event-stream", odd_pieces(kNormalBody), false});
  // Two error events and no done event: the first holds a message alone, the second all the
  // details, so a test can see which one the reader reports.
  scripts.push_back(
      {"error_only",
       200,
       "text/event-stream",
       {"event: status\ndata: {\"phase\":\"polishing\"}\n\n", "event: error\ndata: {\"message\":\"first failure\"}\n\n",
        "event: error\ndata: {\"message\":\"polish model unavailable\",\"run_id\":\"run-7\","
        "\"error_code\":\"model_down\",\"diagnostic\":\"upstream 503\",\"retryable\":true,"
        "\"owned_by_tolvane\":false}\n\n"},
       false});
  scripts.push_back(
      {"no_done",
       200,
       "text/event-stream",
       {"event: status\ndata: {\"phase\":\"polishing\"}\n\n", "event: token\ndata: {\"token\":\"half\"}\n\n"},
       false});
  // The byte C3 opens a two-byte character, but 28 cannot continue one. The done event shares that
  // chunk, so valid data follows the broken text directly.
  scripts.push_back({"invalid_utf8",
                     200,
                     "text/event-stream",
                     {"event: status\ndata: {\"phase\":\"polishing\"}\n\n",
                      "event: token\ndata: {\"token\":\"\xC3\x28\"}\n\n"
                      "event: done\ndata: {\"recording_id\":\"rec-bad\"}\n\n"},
                     false});
  // The done event ends with the body instead of a line end and a blank line, so a reader must
  // still handle what it has buffered when the stream closes.
  scripts.push_back({"last_line_no_newline",
                     200,
                     "text/event-stream",
                     {"event: token\ndata: {\"token\":\"almost\"}\n\n",
                      "event: done\ndata: {\"recording_id\":\"rec-late\",\"polished\":\"almost\"}"},
                     false});
  scripts.push_back(
      {"slow",
       200,
       "text/event-stream",
       {"event: status\ndata: {\"phase\":\"polishing\"}\n\n", "event: token\ndata: {\"token\":\"slow\"}\n\n"},
       true});
  // The run_id is a number here but a string in "error_only", so a client meets both types.
  scripts.push_back({"status_401_json",
                     401,
                     "application/json",
                     {"{\"error\":\"bad secret\",\"retryable\":false,\"run_id\":7}"},
                     false});
  // The body is 1026 bytes long: 12 of opening tags, 1000 of filler and 14 of closing tags.
  scripts.push_back(
      {"status_500_html", 500, "text/html", {"<html><body>" + std::string(1000, 'x') + "</body></html>"}, false});
  return scripts;
}

}  // namespace

std::string PolishScript::body() const {
  std::string out;
  for (const std::string& chunk : chunks) out += chunk;
  return out;
}

const std::vector<PolishScript>& polish_scripts() {
  // Building the list on the first call, not during static initialisation, lets kNormalBody be
  // ready for any call made once main runs. The language guarantees that server threads arriving
  // together build it only once.
  static const std::vector<PolishScript> scripts = make_scripts();
  return scripts;
}

const PolishScript* find_polish_script(std::string_view name) {
  for (const PolishScript& script : polish_scripts()) {
    if (script.name == name) return &script;
  }
  return nullptr;
}

}  // namespace fake_backend
