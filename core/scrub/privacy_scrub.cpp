/*
 * Rewrites strings in place so that the home folder and the account name no longer appear in
 * paths. scrub_value walks a JSON tree and hands its strings to scrub_text, which applies the home
 * rule and then the account rule. Either rule drops out when its source gives no usable name.
 */
#include "core/scrub/privacy_scrub.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "support/base/text.h"

namespace hesk::core {

namespace {

// Replaces every occurrence, left to right and without overlap.
void replace_all(std::string& text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern would match without moving forward, and the loop below would never end.
  if (pattern.empty()) return;
  std::size_t at = text.find(pattern);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out.append(replacement);
    from = at + pattern.size();
    at = text.find(pattern, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

std::optional<std::string> home_path(const FolderProvider& folders) {
  auto profile = folders.profile();
  if (!profile) return std::nullopt;
  std::string home = profile->string();
  // A trailing slash would keep "/home/alice" (without one) from matching.
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // With "/" as home, the slashes of every path would turn into "~".
  if (home.empty() || home == "/" || !support::is_valid_utf8(home)) return std::nullopt;
  return home;
}

std::optional<std::string> account_name(const support::Env& env) {
  auto user = env.get("USER");
  // An empty name would make the pattern "//" and turn "/x//y" into "/x/~/y".
  if (!user || user->empty() || *user == "root") return std::nullopt;
  return user;
}

}  // namespace

void scrub_text(std::string& text, const ScrubSources& sources) {
  // Home goes first: if the account rule ran before it, "/home/alice/a" would become "/home/~/a"
  // and the home folder would no longer match.
  if (auto home = home_path(sources.folders)) {
    replace_all(text, *home, "~");
    // The same folder written with backslashes (escaped paths, Windows-style tools) reveals
    // the user just as well.
    std::string backslashed = *home;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    if (backslashed != *home) replace_all(text, backslashed, "~");
  }
  if (auto account = account_name(sources.env)) {
    // The separators on both sides keep "/home/alice2/x" whole, and they are written back with the
    // "~".
    replace_all(text, "/" + *account + "/", "/~/");
    replace_all(text, "\\" + *account + "\\", "\\~\\");
  }
}

// Recurses once per nesting level. The home folder and the account are looked up again for each
// string, so a large tree repeats that work.
void scrub_value(support::json::Value& value, const ScrubSources& sources) {
  if (std::string* text = value.get_string()) {
    scrub_text(*text, sources);
  } else if (support::json::Array* array = value.get_array()) {
    for (support::json::Value& element : *array) scrub_value(element, sources);
  } else if (support::json::Object* object = value.get_object()) {
    for (support::json::Member& member : *object) scrub_value(member.value, sources);
  }
}

}  // namespace hesk::core
