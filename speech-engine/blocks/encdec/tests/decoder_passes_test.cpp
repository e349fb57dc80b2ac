// The sizing rules and the small decisions of the shared decoding passes; the passes themselves
// run in the families' tests against their plain-loop decoders.
#include "speech-engine/blocks/encdec/decoder_passes.h"

#include "speech-engine/core/compute/backend_set.h"

#include <gtest/gtest.h>

namespace transcribe::encdec {
namespace {

TEST(DecoderPasses, CachePositionsFollowTheSessionAndTheModel) {
  struct Case {
    std::int32_t session;
    std::int32_t model;
    std::int32_t prompt;
    std::int32_t single;
    std::int32_t batch;
  };
  const Case
      cases[] =
          {
              {0, 1024, 10, 1024, 1024},  {100, 1024, 10, 100, 100}, {2000, 1024, 10, 1024, 1024},
              {0, 4096, 10, 4096, 1024},  {0, 600, 10, 600, 600},    {-5, 64, 10, 64, 64},
              {0, 8192, 600, 8192, 2048},  // the batch capacity doubles until the prompt and the cap fit
          };
  for (const Case c : cases) {
    EXPECT_EQ(single_cache_positions(c.session, c.model), c.single) << c.session << " / " << c.model;
    EXPECT_EQ(batch_cache_positions(c.session, c.model, c.prompt, 512), c.batch) << c.session << " / " << c.model;
  }
}

TEST(DecoderPasses, FirstArgmaxAndTheKindsDecodedPerToken) {
  EXPECT_EQ(first_argmax({}), 0);
  EXPECT_EQ(first_argmax({5.0f}), 0);
  EXPECT_EQ(first_argmax({1.0f, 3.0f, 3.0f, -1.0f}), 1);  // ties keep the first
  EXPECT_TRUE(decodes_per_token(TRANSCRIBE_BACKEND_KIND_UNKNOWN));
  EXPECT_TRUE(decodes_per_token(TRANSCRIBE_BACKEND_KIND_CPU));
  EXPECT_TRUE(decodes_per_token(TRANSCRIBE_BACKEND_KIND_ACCEL));
  EXPECT_FALSE(decodes_per_token(TRANSCRIBE_BACKEND_KIND_GPU));
  EXPECT_FALSE(decodes_per_token(TRANSCRIBE_BACKEND_KIND_METAL));
}

}  // namespace
}  // namespace transcribe::encdec
