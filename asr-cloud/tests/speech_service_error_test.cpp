/*
 * Checks the error values themselves, built from their factories with no request sent. One table
 * fixes the number, the transient flag and both texts of each value. A second test searches the
 * key sentences for words they must not contain. The sentences are compared in full, so a change
 * of wording has to be made here too.
 */
#include <gtest/gtest.h>

#include "asr-cloud/speech_service_error.h"

namespace asr_cloud {
namespace {

// The two texts differ on purpose in these rows: display() shows a payload as it is, while debug()
// quotes and escapes it, so bad "form" gains backslashes there.
TEST(SpeechServiceError, SentencesTransienceAndDebugOfEveryKind) {
  struct Case {
    SpeechServiceError error;
    std::uint8_t index;
    bool transient;
    const char* display;
    const char* debug;
  };
  // The first two rows share index 0 and the debug name "Unreachable"; just the sentence tells
  // them apart, and the address is absent from debug(). The transient rows are indices 0, 1, 3 and
  // 4. A rejected key, rejected audio, an unreadable response and a missing key are not transient.
  const Case cases[] = {
      {SpeechServiceError::unreachable(), 0, true,
       "Couldn't reach the speech service — check your internet connection and try again.", "Unreachable"},
      {SpeechServiceError::not_answering("http://127.0.0.1:9"), 0, true,
       "The speech service at http://127.0.0.1:9 is not answering — check that it is running, then try again.",
       "Unreachable"},
      {SpeechServiceError::timeout(30), 1, true,
       "The speech service didn't respond within 30s — check your connection and try again.", "Timeout(30)"},
      {SpeechServiceError::key_rejected(401), 2, false,
       "The speech service rejected the configured key (HTTP 401) — set a valid key and try again.",
       "KeyRejected(401)"},
      {SpeechServiceError::busy(), 3, true, "The speech service is busy — try again in a moment.", "Busy"},
      {SpeechServiceError::server_error(503), 4, true,
       "The speech service hit an internal error (HTTP 503) — try again.", "ServerError(503)"},
      {SpeechServiceError::audio_rejected(422, "bad \"form\""), 5, false,
       "The speech service rejected the audio (HTTP 422): bad \"form\"", "AudioRejected(422, \"bad \\\"form\\\"\")"},
      {SpeechServiceError::unreadable_response("invalid"), 6, false,
       "The speech service returned an unreadable response: invalid", "UnreadableResponse(\"invalid\")"},
      {SpeechServiceError::key_missing("DeepInfra", "DEEPINFRA_API_KEY"), 7, false,
       "Speech service unavailable — no DeepInfra key is configured (set DEEPINFRA_API_KEY in the "
       "environment or in a .env file).",
       "KeyMissing(\"DeepInfra\", \"DEEPINFRA_API_KEY\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.index(), c.index) << c.debug;
    EXPECT_EQ(c.error.is_transient(), c.transient) << c.debug;
    EXPECT_EQ(c.error.display(), c.display) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(SpeechServiceError, NoSentenceClaimsAKeyInsideTheProgram) {
  // The key is a setting of the machine; no sentence may send the user to rebuild anything.
  for (const auto& error :
       {SpeechServiceError::key_rejected(403), SpeechServiceError::key_missing("DeepInfra", "DEEPINFRA_API_KEY")}) {
    // The search is for lower-case substrings, so "rebuild" is caught through "build".
    const std::string text = error.display();
    EXPECT_EQ(text.find("build"), std::string::npos) << text;
    EXPECT_EQ(text.find("bake"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace asr_cloud
