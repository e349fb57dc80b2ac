/*
 * Builds and sends the listener's HTML answer. The outcome passes down through three layers: the
 * page picks its wording and tile colour by it, the response picks the status line and wraps the
 * page, and the writer hands the finished bytes to the socket helper. Nothing is kept between
 * calls.
 */
#include "desktop/account/oauth_listener_page.h"

#include <fmt/format.h>

#include "desktop/account/detail/oauth_listener_socket.h"

namespace hesk::account {
namespace {

// The card's look, shared by both outcomes; the tile's colour says which one it is.
constexpr std::string_view kPageStyle = R"css(
* { margin: 0; padding: 0; box-sizing: border-box; }
body {
  font-family: Inter, system-ui, sans-serif;
  background: hsl(240 6% 6%);
  color: hsl(240 6% 92%);
  min-height: 100vh;
  display: flex;
  align-items: center;
  justify-content: center;
}
.card {
  background: hsl(240 5% 10%);
  border: 1px solid hsl(240 5% 18%);
  border-radius: 20px;
  padding: 36px;
  max-width: 380px;
  width: calc(100vw - 32px);
  text-align: center;
}
.tile {
  width: 44px;
  height: 44px;
  border-radius: 14px;
  background: hsl(226 80% 78% / 0.14);
  color: hsl(226 80% 78%);
  display: flex;
  align-items: center;
  justify-content: center;
  margin: 0 auto 16px;
}
h1 { font-size: 18px; font-weight: 600; margin-bottom: 8px; }
p { font-size: 13px; color: hsl(240 4% 58%); line-height: 1.5; }
)css";

// Placed after kPageStyle in the same style element: both selectors weigh the same, so the later
// rule wins for the two colours while the tile keeps its size and centring.
constexpr std::string_view kRefusedTileStyle = ".tile { background: hsl(0 70% 70% / 0.14); color: hsl(0 70% 72%); }";

// Views of string literals, so a PageText can be returned and copied freely; text built at run
// time would need an owner that outlives it.
struct PageText {
  std::string_view title, tile, heading, body;
};

PageText text_of(CallbackOutcome outcome) {
  if (outcome == CallbackOutcome::Connected) {
    return {"Tolvane — Connected", "✓", "Connected to Tolvane", "You can close this tab and return to the app."};
  }
  // Reached by every outcome but Connected, so an unhandled one reads as a refusal.
  return {"Tolvane — Sign-in not completed", "!", "Sign-in did not complete",
          "This link was not the sign-in Tolvane is waiting for, so nothing was signed in. Return to the app and "
          "start the sign-in again."};
}

}  // namespace

std::string callback_page_html(CallbackOutcome outcome) {
  const PageText text = text_of(outcome);
  // The style sheet goes in as an argument because its braces would be read as placeholders in the
  // format string. The texts are inserted unescaped and so must already be valid HTML.
  return fmt::format(R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{}</title>
<style>{}{}
</style>
</head>
<body>
<main class="card">
<div class="tile">{}</div>
<h1>{}</h1>
<p>{}</p>
</main>
</body>
</html>
)html",
                     text.title, kPageStyle, outcome == CallbackOutcome::Refused ? kRefusedTileStyle : "", text.tile,
                     text.heading, text.body);
}

std::string callback_response(CallbackOutcome outcome) {
  const std::string page = callback_page_html(outcome);
  const std::string_view status = outcome == CallbackOutcome::Connected ? "200 OK" : "400 Bad Request";
  // Length and body come from the same string, and size() counts bytes as the header requires: the
  // "✓" adds three in UTF-8, not one.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, page.size(), page);
}

void write_callback_page(int connection, CallbackOutcome outcome) {
  detail::write_and_shut(connection, callback_response(outcome));
}

}  // namespace hesk::account
