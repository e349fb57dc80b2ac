#pragma once
// For the chat tests: the call fixture's fake provider, settings and events, with meeting folders
// under the app-data folder the chats look in.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "desktop/meeting/intelligence/meeting_chat.h"
#include "desktop/meeting/intelligence/tests/llm_call_fixture.h"
#include "desktop/meeting/model/meeting_paths.h"

namespace hesk::meeting::testing {

// Lines joined by line feeds, none after the last: how the prompts are written down here.
inline std::string joined_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// Minutes on disk in the form the minutes step writes.
inline std::string minutes_json(std::string_view summary) {
  return R"({"status":"completed","provider":"deepseek","model":"m","latency_ms":5,"transcript_source":"final",)"
         R"("summary":)" +
         support::json::Value(std::string(summary)).dump() + R"(,"action_items":[],"decisions":[]})";
}

class ChatFixture : public LlmCallFixture {
 protected:
  MeetingChatServices chat() { return MeetingChatServices{services, chat_events, folders}; }

  std::filesystem::path meeting(std::string_view id) const { return meetings_dir(*folders) / std::string(id); }
  void write(std::string_view id, std::string_view name, std::string_view content) const {
    std::filesystem::create_directories(meeting(id));
    std::ofstream(meeting(id) / std::string(name), std::ios::binary) << content;
  }
  // The one request the provider saw.
  test_llm::LlmRequest only_request() {
    EXPECT_EQ(provider.request_count(), 1u);
    auto requests = provider.requests();
    return requests.empty() ? test_llm::LlmRequest{} : requests.back();
  }
  // Streams `pieces` as the next chat answer of `route`.
  void answer_with(test_llm::Route route, std::vector<std::string> pieces) {
    provider.script(route,
                    {test_llm::stream_cut_at(
                        test_llm::stream_wire({std::move(pieces), test_llm::Usage{30, 5, 0, {}, {}}, true}), {})});
  }
};

}  // namespace hesk::meeting::testing
