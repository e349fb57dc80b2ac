/*
 * Checks that the cleanup result lists files by name, caps the freed total and keeps its compact
 * JSON form.
 */
#include "desktop/meeting/model/model_cleanup.h"

#include <gtest/gtest.h>

#include <limits>

namespace hesk::meeting {
namespace {

TEST(WhisperModelCleanupResult, SortsByNameAndSumsWithoutWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Given out of order to show the sorting. The sum passes the maximum by 90 and would wrap to 89,
  // so it stays at the maximum.
  auto result = whisper_model_cleanup_result({{"ggml-b.bin", kMax - 10}, {"ggml-a.bin", 100}, {"ggml-c.bin", 0}});
  EXPECT_EQ(
      encode_whisper_model_cleanup_result(result),
      R"({"removed":[{"name":"ggml-a.bin","size_bytes":100},{"name":"ggml-b.bin","size_bytes":18446744073709551605},)"
      R"({"name":"ggml-c.bin","size_bytes":0}],"freed_bytes":18446744073709551615})");
}

TEST(WhisperModelCleanupResult, NothingDeletedStillWritesBothFields) {
  EXPECT_EQ(encode_whisper_model_cleanup_result(whisper_model_cleanup_result({})), R"({"removed":[],"freed_bytes":0})");
  // A file of 0 bytes adds nothing to the total.
  auto sized = whisper_model_cleanup_result({{"ggml-x.bin", 0}, {"ggml-y.bin", 5}});
  EXPECT_EQ(sized.freed_bytes, 5U);
}

}  // namespace
}  // namespace hesk::meeting
