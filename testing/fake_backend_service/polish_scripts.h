#pragma once
// The answers the fake backend service gives its polish route, one script each. Tests link this
// library too, so they can feed the very same bytes to a reader directly and compare.

#include <string>
#include <string_view>
#include <vector>

namespace fake_backend {

struct PolishScript {
  std::string name;
  int status = 200;
  std::string content_type = "text/event-stream";
  // Sent one after another, each as its own flushed chunk of the body.
  std::vector<std::string> chunks;
  // After the chunks, the body does not end: a comment line follows every 50 ms until the
  // client goes away (bounded, so a forgotten client cannot keep the fake busy for ever).
  bool trickle = false;

  // The chunks joined.
  std::string body() const;
};

// The script names: "normal", "odd_chunks" (the normal bytes in small pieces that split lines,
// line ends and characters), "error_only", "no_done", "invalid_utf8", "last_line_no_newline",
// "slow", "status_401_json", "status_500_html".
const std::vector<PolishScript>& polish_scripts();

// Null for an unknown name.
const PolishScript* find_polish_script(std::string_view name);

}  // namespace fake_backend
