/*
 * Checks that text put into a backend URL stays inside one path segment. Bytes outside the
 * unreserved set become percent codes, byte by byte, so a two-byte UTF-8 letter gives two codes.
 */
#include "desktop/backend_client/url_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::backend_client {
namespace {

TEST(PercentEncodeSegment, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b", "a%2Fb"},
      {"C++ / C#", "C%2B%2B%20%2F%20C%23"},
      // A segment of dots would be removed by URL normalisation together with the one before.
      {"..", "%2E%2E"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode_segment(c.text), c.expected) << c.text;
}

TEST(RecordingAudioUrl, PutsTheIdIntoItsSegment) {
  EXPECT_EQ(recording_audio_url("http://127.0.0.1:9000", "rec-42"), "http://127.0.0.1:9000/v1/recordings/rec-42/audio");
  // The slash is encoded, so the id cannot climb to another route. The dots may stay, because the
  // segment holds more than dots.
  EXPECT_EQ(recording_audio_url("http://127.0.0.1:9000", "../vocabulary"),
            "http://127.0.0.1:9000/v1/recordings/..%2Fvocabulary/audio");
}

}  // namespace
}  // namespace hesk::backend_client
