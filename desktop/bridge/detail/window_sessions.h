#pragma once
// How a browser comes to hold a window's token without it ever being in an address: a printed
// address carries a one-use launch code; spending it leaves a session cookie for that window,
// and a page request with the cookie gets the page with the bridge. Safe from any thread.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hesk::bridge::detail {

class WindowSessions {
 public:
  // A session secret per window of the contract, drawn now.
  explicit WindowSessions(std::size_t max_codes_per_window);

  // A fresh code for `label`; past the bound the oldest outstanding code of the label is gone.
  std::string new_launch_code(std::string_view label);
  // Spends an outstanding code and gives its label; any other text gives nothing.
  std::optional<std::string> redeem(std::string_view code);
  // Whether a Cookie header carries the session of `label`.
  bool has_session(std::optional<std::string_view> cookie_header, std::string_view label) const;
  // The Set-Cookie value that hands a browser the session of `label`.
  std::string session_cookie(std::string_view label) const;

 private:
  const std::string* secret_of(std::string_view label) const;

  const std::size_t max_codes_;
  std::vector<std::pair<std::string, std::string>> secrets_;  // label, session secret
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> codes_;  // label, code; oldest first
};

// "tolvane-session-<label>"
std::string session_cookie_name(std::string_view label);

// The value of cookie `name` in a Cookie header.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

}  // namespace hesk::bridge::detail
