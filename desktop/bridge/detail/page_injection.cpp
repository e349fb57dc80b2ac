/*
 * Maps a page request to a window label, builds that window's paths and launch addresses from the
 * contract's table, and splices markup into HTML. Both splicing functions look for an opening tag
 * with the same small scanner, which is no full parser, and insert just past it. Nothing here
 * keeps state; each function works from its arguments and constant tables.
 */
#include "desktop/bridge/detail/page_injection.h"

#include <cctype>
#include <optional>

#include "desktop/bridge/injected_scripts.h"
#include "desktop/config/bridge_contract.h"

namespace hesk::bridge::detail {
namespace {

// The pointer leads into the contract's table, so nobody frees it; null means the label is
// unknown.
const config::bridge::WindowPage* window_of(std::string_view label) {
  for (const auto& window : config::bridge::kWindowPages) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Where the opening tag `<name ...>` ends (just past its '>'), found without regard to case.
std::optional<std::size_t> after_open_tag(std::string_view html, std::string_view name) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    // Too little text is left for the name here, and every later '<' leaves even less, so the
    // search ends.
    if (at + 1 + name.size() > html.size()) return std::nullopt;
    bool same = true;
    // Only the HTML side is lowered, so `name` must be passed in lower case.
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(html[at + 1 + i]) == name[i];
    if (!same) continue;
    std::size_t next = at + 1 + name.size();
    // The name must end here: searching for "head", "<header>" matches four letters but goes on
    // with 'e', so it is skipped, while "<head>" and "<head lang=...>" pass.
    if (next < html.size() && html[next] != '>' && !std::isspace(static_cast<unsigned char>(html[next]))) continue;
    std::size_t close = html.find('>', next);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view label_for_page(const config::HeaderList& query) {
  // A pass of its own, so the meeting pill wins whatever the order of the keys:
  // "statusbar=1&view=meeting-pill" still gives the pill.
  for (const auto& [key, value] : query) {
    if (key == "view" && value == "meeting-pill") return config::bridge::kMeetingPillLabel;
  }
  for (const auto& [key, value] : query) {
    if ((key == "view" && value == "statusbar") || key == "statusbar") return config::bridge::kStatusBarLabel;
  }
  return config::bridge::kMainLabel;
}

std::string page_path(std::string_view label) {
  const auto* window = window_of(label);
  if (!window) return {};
  std::string_view page = window->page;
  // Without a '#', find gives npos and substr keeps the whole page.
  return "/" + std::string(page.substr(0, page.find('#')));
}

std::string launch_address(std::string_view origin, std::string_view label, std::string_view code) {
  const auto* window = window_of(label);
  if (!window) return {};
  std::string_view page = window->page;
  std::size_t hash = page.find('#');
  std::string_view before = page.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : page.substr(hash);
  // The code must go before the fragment, which browsers do not send. A page "a.html?view=x#top"
  // with code C becomes "/a.html?view=x&launch=C#top"; "a.html" becomes "/a.html?launch=C".
  std::string joiner = before.find('?') == std::string_view::npos ? "?" : "&";
  return std::string(origin) + "/" + std::string(before) + joiner + "launch=" + std::string(code) +
         std::string(fragment);
}

std::string attribute_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Working one character at a time keeps the '&' of an entity just written from being escaped
      // again.
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string inject_bridge(std::string_view html, std::string_view meta_json) {
  const auto& scripts = injected_scripts();
  // The JSON is full of double quotes, which would end the attribute early if left unescaped. The
  // second script runs after the first, in document order.
  std::string markup = "<script " + std::string(kMetaAttribute) + "=\"" + attribute_escaped(meta_json) + "\">" +
                       std::string(scripts[0]) + "</script><script>" + std::string(scripts[1]) + "</script>";
  // Stays 0, the very start, when none of the three tags is found. The doctype is kept in front
  // where there is one, since markup before it would put the browser in quirks mode.
  std::size_t at = 0;
  if (auto head = after_open_tag(html, "head")) {
    at = *head;
  } else if (auto root = after_open_tag(html, "html")) {
    at = *root;
  } else if (auto doctype = after_open_tag(html, "!doctype")) {
    at = *doctype;
  }
  std::string out;
  out.reserve(html.size() + markup.size());
  out.append(html.substr(0, at));
  out += markup;
  out.append(html.substr(at));
  return out;
}

std::string inject_preview_notice(std::string_view html) {
  // Styled inline: the page's own styles must not hide it, and it needs no asset of its own.
  static constexpr std::string_view kNotice =
      "<div role=\"alert\" data-tolvane-preview-notice=\"\" style=\"position:fixed;left:0;right:0;top:0;"
      "z-index:2147483647;margin:0;padding:10px 16px;background:#7a2e0e;color:#fff;font:600 14px/1.4 system-ui,"
      "sans-serif;text-align:center;box-shadow:0 2px 6px rgba(0,0,0,.3)\">Preview only: this page is not connected "
      "to Tolvane, so nothing in it works. A printed address opens its window once; start Tolvane again (it "
      "prints fresh addresses) and open the new one.</div>";
  // Without a body tag the notice goes after everything else.
  std::size_t at = html.size();
  if (auto body = after_open_tag(html, "body")) at = *body;
  std::string out;
  out.reserve(html.size() + kNotice.size());
  out.append(html.substr(0, at));
  out += kNotice;
  out.append(html.substr(at));
  return out;
}

}  // namespace hesk::bridge::detail
