/*
 * Builds the HTML of the sign-in form and of the token page, and the loopback address the browser
 * returns to. Text given by a caller goes through escaped() before it is put into markup, because
 * page() inserts both of its arguments as they are. The callback address relies on port_number()
 * for the port and on the query encoder for the state and the token.
 */
#include "testing/fake_workspace_server/sign_in_pages.h"

#include <fmt/format.h>

#include "support/http/url.h"

namespace fake_workspace {

namespace {

// Going one character at a time means that the ampersand of an inserted entity is not escaped a
// second time. Both kinds of quote are covered, so the result also fits inside a quoted attribute.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{}</title></head>\n"
      "<body><main>{}</main></body></html>\n",
      title, body);
}

}  // namespace

std::string sign_in_page(const SignInRequest& request, std::string_view error) {
  const std::string alert = error.empty() ? "" : fmt::format("<p role=\"alert\">{}</p>", escaped(error));
  return page("Sign in to the workspace",
              fmt::format("<h1>Sign in to the workspace</h1>{}"
                          "<form method=\"post\" action=\"/auth/lark\">"
                          "<input type=\"hidden\" name=\"callback_port\" value=\"{}\">"
                          "<input type=\"hidden\" name=\"state\" value=\"{}\">"
                          "<label>Email <input name=\"email\" type=\"email\" autocomplete=\"username\"></label>"
                          "<label>Password <input name=\"password\" type=\"password\" "
                          "autocomplete=\"current-password\"></label>"
                          "<button type=\"submit\">Sign in</button></form>",
                          alert, escaped(request.callback_port), escaped(request.state)));
}

std::string token_page(std::string_view token) {
  return page("Signed in", fmt::format("<h1>Signed in</h1><p>Paste this token into Tolvane:</p>"
                                       "<p><code data-testid=\"workspace-token\">{}</code></p>",
                                       escaped(token)));
}

std::optional<int> port_number(std::string_view text) {
  // Five digits at most keep the sum below 100000, so it cannot overflow an int. Refusing a
  // leading zero also rules out port 0.
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

std::optional<std::string> callback_address(const SignInRequest& request, std::string_view token) {
  auto port = port_number(request.callback_port);
  if (!port) return std::nullopt;
  support::http::Query query;
  query.add("state", request.state).add("token", std::string(token));
  // The port is printed from the parsed number, so none of the given text reaches the host part of
  // the address.
  return fmt::format("http://127.0.0.1:{}/callback?{}", *port, query.encode());
}

}  // namespace fake_workspace
