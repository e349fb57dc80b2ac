#pragma once
// What a loopback route answers: a whole body, a chunked or server-sent-event stream whose
// steps may pause at gates, or a body cut short by closing the connection.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/http_server/gate.h"

namespace test_http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One step of a streamed reply.
struct Step {
  enum class Kind { Send, Pause, Close };
  Kind kind = Kind::Send;
  std::string data;            // Send: the bytes of one chunk
  std::shared_ptr<Gate> gate;  // Pause: wait here until the test opens the gate

  static Step send(std::string data);
  static Step pause(std::shared_ptr<Gate> gate);
  // Drops the connection without ending the chunked body.
  static Step close();
};

// One server-sent event in wire form: optional "event:" line, one "data:" line per line of
// `data`, and the blank line that ends the event.
std::string sse_event(std::string_view data, std::string_view event = {});

struct Reply {
  enum class Mode { Whole, Chunked, CutShort };

  int status = 200;
  HeaderList headers;
  std::string content_type = "text/plain";
  Mode mode = Mode::Whole;
  std::string body;            // Whole and CutShort: the bytes sent
  std::vector<Step> steps;     // Chunked
  std::size_t announced = 0;   // CutShort: the Content-Length promised
  std::shared_ptr<Gate> hold;  // when set, nothing is sent until the gate opens

  static Reply text(std::string body, int status = 200);
  static Reply json(std::string body, int status = 200);
  static Reply empty(int status);
  static Reply redirect(std::string location, int status = 302);
  static Reply chunked(std::vector<Step> steps, std::string content_type = "text/plain");
  static Reply events(std::vector<Step> steps);
  // Promises `announced` bytes, sends `sent` (shorter), then closes the connection.
  static Reply cut_short(std::string sent, std::size_t announced);

  Reply& header(std::string name, std::string value);
  Reply& held_by(std::shared_ptr<Gate> gate);
};

}  // namespace test_http
