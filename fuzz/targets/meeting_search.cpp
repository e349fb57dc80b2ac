// The library search: the query (up to a NUL) over a meeting whose transcript is the rest. A hit
// holds every word of the query in some field; its excerpt is one line of the transcript's own
// text (valid UTF-8 when the transcript is), around the first match and never much longer than
// the window.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/text/lowercase.h"
#include "desktop/meeting/engine/library/meeting_search.h"
#include "fuzz/fuzz_support.h"
#include "support/base/text.h"
#include "support/base/utf8.h"

namespace {

struct SearchAppData {
  tolvane_fuzz::ScratchFolder root;
  std::shared_ptr<hesk::core::FixedFolderProvider> folders = std::make_shared<hesk::core::FixedFolderProvider>();
  std::filesystem::path transcript;

  SearchAppData() {
    folders->local_app_data_folder = root.path();
    const auto meeting = root.path() / "meetings" / "m-1";
    std::filesystem::create_directories(meeting);
    transcript = meeting / "meeting.transcript.txt";
  }
};

// 49 characters before the match, 120 after, two ellipses, at most four bytes a character.
constexpr std::size_t kMaxSnippetBytes = (49 + 120) * 4 + 2 * 3;

void check_snippet(const std::string& snippet, std::string_view text) {
  FUZZ_CHECK(snippet.find('\n') == std::string::npos && snippet.find('\r') == std::string::npos);
  FUZZ_CHECK(snippet.size() <= kMaxSnippetBytes);
  if (support::is_valid_utf8(text)) FUZZ_CHECK(support::is_valid_utf8(snippet));
}

}  // namespace

FUZZ_ENTRY(meeting_search)(const std::uint8_t* data, std::size_t size) {
  static SearchAppData app;
  const std::string_view input = tolvane_fuzz::as_text(data, size);
  const std::size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string_view query = input.substr(0, cut);
  const std::string_view text = input.substr(cut + 1);

  const std::string lowered_query = hesk::core::text::to_lower(support::trim(query));
  std::vector<std::string> terms;
  for (const std::string_view word : support::split_words(lowered_query)) terms.emplace_back(word);
  const std::string lowered_text = hesk::core::text::to_lower(text);
  if (const auto snippet = hesk::meeting::search_snippet(text, lowered_text, terms)) check_snippet(*snippet, text);

  tolvane_fuzz::write_file(app.transcript, text);
  const auto hits = hesk::meeting::search_meetings(*app.folders, query, {{"m-1", "Weekly sync"}}, {});
  FUZZ_CHECK(hits.size() <= 1);
  if (hits.empty()) return 0;
  FUZZ_CHECK(!terms.empty());
  FUZZ_CHECK(hits[0].id == "m-1");
  FUZZ_CHECK(hits[0].score > 0 && !hits[0].matched_in.empty());
  if (hits[0].snippet) FUZZ_CHECK(hits[0].snippet->size() <= kMaxSnippetBytes);
  return 0;
}
