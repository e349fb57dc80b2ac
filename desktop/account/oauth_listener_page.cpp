#include "desktop/account/oauth_listener_page.h"

#include <fmt/format.h>

#include "desktop/account/detail/oauth_listener_socket.h"

namespace hesk::account {

const std::string_view kCallbackPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tolvane — Connected</title>
<style>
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
</style>
</head>
<body>
<main class="card">
<div class="tile">✓</div>
<h1>Connected to Tolvane</h1>
<p>You can close this tab and return to the app.</p>
</main>
</body>
</html>
)html";

std::string callback_response() {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kCallbackPageHtml.size(), kCallbackPageHtml);
}

void write_callback_page(int connection) { detail::write_and_shut(connection, callback_response()); }

}  // namespace hesk::account
