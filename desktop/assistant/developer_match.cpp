#include "desktop/assistant/developer_match.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "desktop/assistant/developer_match_text.h"
#include "support/base/text.h"

namespace hesk::assistant {

support::json::RecordDescriptor<DeveloperMatchedProject> DeveloperMatchedProject::describe() {
  namespace json = support::json;
  using R = DeveloperMatchedProject;
  return json::record("DeveloperMatchedProject", json::field("id", &R::id), json::field("name", &R::name),
                      json::field("context", &R::context), json::field("matched_alias", &R::matched_alias),
                      json::field("match_len", &R::match_len));
}

support::json::RecordDescriptor<DeveloperContextMatch> DeveloperContextMatch::describe() {
  namespace json = support::json;
  using R = DeveloperContextMatch;
  return json::record("DeveloperContextMatch", json::field("outcome", &R::outcome), json::field("label", &R::label),
                      json::optional("project", &R::project), json::field("candidates", &R::candidates));
}

namespace {

// A joined test looks at no more words than this, and at no fewer than two.
constexpr std::size_t kMinJoinWindow = 2;
constexpr std::size_t kMaxJoinWindow = 4;

std::vector<std::string_view> split_at_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The transcript's forms that every term is tested against, built once per match.
struct Transcript {
  std::string padded;             // the normalised text with a space at each end
  std::vector<std::string> keys;  // the compact key of each of its words
  // The word positions by the first byte of their key (and those with an empty key), so that a
  // term's joined test looks only at starts that can give its key.
  std::array<std::vector<std::size_t>, 256> starts_by_byte;
  std::vector<std::size_t> empty_starts;
};

Transcript prepare(std::string_view transcript) {
  const std::string normalized = normalize_match_text(transcript);
  Transcript out;
  out.padded = " " + normalized + " ";
  for (std::string_view word : split_at_spaces(normalized)) out.keys.push_back(compact_match_key(word));
  for (std::size_t i = 0; i < out.keys.size(); ++i) {
    if (out.keys[i].empty()) {
      out.empty_starts.push_back(i);
    } else {
      out.starts_by_byte[static_cast<unsigned char>(out.keys[i][0])].push_back(i);
    }
  }
  return out;
}

// Whether consecutive words from `start`, at most `window` of them, run together into `key`. The
// start is left as soon as the words so far stop being a prefix of the key: appending more can
// then never give the key.
bool joined_from(const std::vector<std::string>& words, std::size_t start, std::string_view key, std::size_t window) {
  std::size_t length = 0;
  for (std::size_t i = start; i < words.size() && i < start + window; ++i) {
    const std::string& word = words[i];
    if (word.size() > key.size() - length || key.compare(length, word.size(), word) != 0) return false;
    length += word.size();
    if (length == key.size()) return true;
  }
  return false;
}

bool joined_hit(const Transcript& transcript, std::string_view key, std::size_t window) {
  for (std::size_t start : transcript.starts_by_byte[static_cast<unsigned char>(key[0])]) {
    if (joined_from(transcript.keys, start, key, window)) return true;
  }
  for (std::size_t start : transcript.empty_starts) {
    if (joined_from(transcript.keys, start, key, window)) return true;
  }
  return false;
}

bool term_hits(const Transcript& transcript, std::string_view normalized_term) {
  const std::string phrase = " " + std::string(normalized_term) + " ";
  // A skipping search: the phrase starts with a space, which a plain find would stop at in every
  // word of the transcript.
  const std::boyer_moore_horspool_searcher searcher(phrase.begin(), phrase.end());
  if (std::search(transcript.padded.begin(), transcript.padded.end(), searcher) != transcript.padded.end()) {
    return true;
  }
  const std::string key = compact_match_key(normalized_term);
  if (key.size() < 2) return false;
  const std::size_t words = split_at_spaces(normalized_term).size();
  return joined_hit(transcript, key, std::clamp(words, kMinJoinWindow, kMaxJoinWindow));
}

bool ranks_before(const DeveloperMatchedProject& a, const DeveloperMatchedProject& b) {
  if (a.match_len != b.match_len) return a.match_len > b.match_len;
  return support::to_ascii_lower(a.name) < support::to_ascii_lower(b.name);
}

}  // namespace

DeveloperContextMatch no_project_match() {
  return DeveloperContextMatch{std::string(kMatchOutcomeNone), std::string(kNoProjectLabel), std::nullopt, {}};
}

DeveloperContextMatch match_developer_context(std::string_view transcript,
                                              const std::vector<DeveloperProjectProfile>& profiles) {
  const Transcript prepared = prepare(transcript);
  std::map<std::string, DeveloperMatchedProject> best;
  for (const DeveloperProjectProfile& profile : profiles) {
    if (!profile.enabled) continue;
    for (const std::string& term : profile_match_terms(profile)) {
      const std::string normalized = normalize_match_text(term);
      if (normalized.empty() || !term_hits(prepared, normalized)) continue;
      const auto length = static_cast<std::uint64_t>(
          std::count_if(normalized.begin(), normalized.end(), [](char c) { return c != ' '; }));
      auto found = best.find(profile.id);
      if (found != best.end() && found->second.match_len >= length) continue;
      DeveloperMatchedProject candidate{profile.id, profile.name,
                                        support::cut_to_chars(profile.context, kMaxProjectContextChars), term, length};
      best.insert_or_assign(profile.id, std::move(candidate));
    }
  }
  if (best.empty()) return no_project_match();

  std::vector<DeveloperMatchedProject> ranked;
  ranked.reserve(best.size());
  for (auto& [id, candidate] : best) ranked.push_back(std::move(candidate));
  std::stable_sort(ranked.begin(), ranked.end(), ranks_before);

  const std::uint64_t top = ranked.front().match_len;
  const auto tied = std::count_if(ranked.begin(), ranked.end(),
                                  [top](const DeveloperMatchedProject& c) { return c.match_len == top; });
  if (tied == 1) {
    DeveloperContextMatch match{std::string(kMatchOutcomeProject), "Using Context: " + ranked.front().name,
                                ranked.front(), std::move(ranked)};
    return match;
  }
  return DeveloperContextMatch{std::string(kMatchOutcomeAmbiguous), std::string(kAmbiguousLabel), std::nullopt,
                               std::move(ranked)};
}

DeveloperContextMatch developer_match_context(const core::FolderProvider& folders, std::string_view transcript) {
  return match_developer_context(transcript, load_developer_settings(folders).profiles);
}

}  // namespace hesk::assistant
