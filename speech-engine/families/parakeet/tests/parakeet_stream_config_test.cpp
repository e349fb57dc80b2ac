// What a stream settles before audio arrives: the attention context and the buffered window
// picked from the extension records and the model's menus, the chunk sizes, the window layouts
// and the attention masks of both streams.
#include "speech-engine/families/parakeet/parakeet_stream_config.h"
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/parakeet/parakeet_encoder_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace parakeet_test {
namespace {

using transcribe::parakeet::BufferedWindow;
using transcribe::parakeet::ParakeetHParams;
using transcribe::parakeet::transcribe_parakeet_buffered_ext;
using transcribe::parakeet::transcribe_parakeet_stream_ext;
using transcribe::parakeet::WindowLayout;
using transcribe::testing::LogCapture;

// Gives the tests one model with small, uneven menus. An encoder frame lasts 8 x 160 / 16000 s =
// 80 ms, the unit of every millisecond case below. The pair {60, 1} is the one with another left
// context, so a case that picks right 1 shows whether the left side came from the chosen entry or
// from the default of 70.
ParakeetHParams menu_model() {
  ParakeetHParams h;
  h.att_context_style = transcribe::parakeet::kStyleChunkedLimited;
  h.att_context_left = 70;
  h.att_context_right = 13;
  h.att_context_size_choices = {{70, 13}, {70, 6}, {60, 1}, {70, 0}};
  h.subsampling_factor = 8;
  h.hop_length = 160;
  h.sample_rate = 16000;
  // The largest left and chunk entries stand first in their lists but the largest right entry
  // stands last. A default taken from the front of each list would therefore give right 0 and not
  // the 2 that the buffered test expects.
  h.att_chunk_left_choices = {70, 0};
  h.att_chunk_chunk_choices = {13, 0, 1};
  h.att_chunk_right_choices = {0, 2};
  return h;
}

// Each case goes through resolve_att_context once, with its own log capture. On success both
// contexts are compared; on refusal only the status and the log count, so the zeros in those rows
// are placeholders.
TEST(ParakeetStreamConfig, AttentionContextFromTheRecordAndTheMenu) {
  struct Case {
    const char* name;
    std::uint64_t struct_size;
    std::uint32_t tag;
    std::int32_t right;
    bool no_record;
    transcribe_status status;
    std::int32_t left_out;
    std::int32_t right_out;
    const char* message;
  };
  // The expected tag is read from a default-constructed record, which keeps the cases in step with
  // the type.
  const std::uint32_t pkst = transcribe_parakeet_stream_ext{}.tag;
  const Case cases[] = {
      {"no record", 0, 0, 0, true, TRANSCRIBE_OK, 70, 13, nullptr},
      {"-1 is the model default", 24, pkst, -1, false, TRANSCRIBE_OK, 70, 13, nullptr},
      {"a menu entry takes its left context", 24, pkst, 1, false, TRANSCRIBE_OK, 60, 1, nullptr},
      {"a longer record is read the same", 40, pkst, 0, false, TRANSCRIBE_OK, 70, 0, nullptr},
      {"outside the menu", 24, pkst, 2, false, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0,
       "parakeet: requested att_context_right=2 not in model's training menu; available: 13 6 1 0 "},
      {"below -1", 24, pkst, -2, false, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0,
       "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
       "model's training menu"},
      {"struct_size 20", 20, pkst, 0, false, TRANSCRIBE_ERR_STRUCT_SIZE, 0, 0, nullptr},
      {"struct_size 8", 8, pkst, 0, false, TRANSCRIBE_ERR_STRUCT_SIZE, 0, 0, nullptr},
      {"the buffered tag", 24, transcribe_parakeet_buffered_ext{}.tag, 0, false, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0,
       nullptr},
  };
  const ParakeetHParams h = menu_model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two elements, because one case declares a struct_size of 40: the second gives the declared
    // bytes storage to lie in. Only the first is filled in.
    transcribe_parakeet_stream_ext record[2];
    record[0].struct_size = c.struct_size;
    record[0].tag = c.tag;
    record[0].att_context_right = c.right;
    LogCapture log;
    std::int32_t left = 0;
    std::int32_t right = 0;
    EXPECT_EQ(transcribe::parakeet::resolve_att_context(h, c.no_record ? nullptr : record, left, right), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(left, c.left_out);
      EXPECT_EQ(right, c.right_out);
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, c.message)) << log.joined();
    } else {
      // Cases without a message demand a silent log, so a wrong size or tag has to be reported by
      // the status alone.
      EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
  }
}

// Requests arrive in milliseconds and come out in encoder frames of 80 ms: 5600, 1040 and 400
// become 70, 13 and 5. Two refusals are told apart by their text, a value that is no whole number
// of frames and a whole number that its list lacks. Chunk 0 is refused although the chunk list
// holds a 0.
TEST(ParakeetStreamConfig, BufferedWindowFromTheRecordAndTheMenus) {
  struct Case {
    const char* name;
    std::uint64_t struct_size;
    std::int32_t left_ms;
    std::int32_t chunk_ms;
    std::int32_t right_ms;
    transcribe_status status;
    BufferedWindow expected;
    const char* message;
  };
  // The text repeats the three values as they were asked for, with -1 still standing for a
  // default, so a caller can recognise the request.
  const char* invalid_100 =
      "parakeet buffered: requested (L, C, R)_ms = (-1, -1, 100) is invalid. Use -1 on any field to select the model "
      "default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame.";
  const char* invalid_minus2 =
      "parakeet buffered: requested (L, C, R)_ms = (-1, -1, -2) is invalid. Use -1 on any field to select the model "
      "default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame.";
  const Case cases[] = {
      {"defaults are the largest entries", 32, -1, -1, -1, TRANSCRIBE_OK, {70, 13, 2}, nullptr},
      {"right 0", 32, -1, -1, 0, TRANSCRIBE_OK, {70, 13, 0}, nullptr},
      {"right 160 ms is 2 frames", 32, 0, 80, 160, TRANSCRIBE_OK, {0, 1, 2}, nullptr},
      {"right 100 ms is no whole frame", 32, -1, -1, 100, TRANSCRIBE_ERR_INVALID_ARGUMENT, {}, invalid_100},
      {"right -2", 32, -1, -1, -2, TRANSCRIBE_ERR_INVALID_ARGUMENT, {}, invalid_minus2},
      {"R missing from its list",
       32,
       5600,
       1040,
       400,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       {},
       "parakeet buffered: requested (L, C, R) = (70, 13, 5) encoder frames not in model menu. Allowed L=70,0, "
       "C=13,0,1, R=0,2,"},
      {"chunk 0 is refused without a message", 32, -1, 0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, {}, nullptr},
      {"struct_size 24", 24, -1, -1, -1, TRANSCRIBE_ERR_STRUCT_SIZE, {}, nullptr},
  };
  const ParakeetHParams h = menu_model();
  EXPECT_EQ(transcribe::parakeet::encoder_frame_ms(h), 80);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag keeps its default here; a wrong one is tried after the loop.
    transcribe_parakeet_buffered_ext record;
    record.struct_size = c.struct_size;
    record.left_ms = c.left_ms;
    record.chunk_ms = c.chunk_ms;
    record.right_ms = c.right_ms;
    LogCapture log;
    // No case expects -5, so a field that a successful call forgot to write shows up in the
    // comparison.
    BufferedWindow w{-5, -5, -5};
    EXPECT_EQ(transcribe::parakeet::resolve_buffered_window(h, &record, w), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(w.left, c.expected.left);
      EXPECT_EQ(w.chunk, c.expected.chunk);
      EXPECT_EQ(w.right, c.expected.right);
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, c.message)) << log.joined();
    } else {
      EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
  }
  // A null record means the defaults, as three fields of -1 do. Checking right is enough to tell
  // the largest entry, 2, from the first, 0.
  BufferedWindow w;
  EXPECT_EQ(transcribe::parakeet::resolve_buffered_window(h, nullptr, w), TRANSCRIBE_OK);
  EXPECT_EQ(w.right, 2);
  transcribe_parakeet_buffered_ext wrong_tag;
  wrong_tag.tag = transcribe_parakeet_stream_ext{}.tag;
  EXPECT_EQ(transcribe::parakeet::resolve_buffered_window(h, &wrong_tag, w), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// For right context 13 the first chunk takes 1 + 8 x 13 = 105 mel frames and a later one 8 x 14 =
// 112. A later chunk also carries 121 - 112 = 9 older frames in front, and the 2 encoder frames
// they give rise to are dropped again.
TEST(ParakeetStreamConfig, ChunkSizesFollowTheStreamingKeys) {
  ParakeetHParams h = menu_model();
  auto g = transcribe::parakeet::chunk_geometry(h, 13);
  EXPECT_EQ(g.first_new, 105);  // one frame and 8 x 13 of right context
  EXPECT_EQ(g.first_total, 105);
  EXPECT_EQ(g.first_drop, 0);
  EXPECT_EQ(g.later_new, 112);
  EXPECT_EQ(g.later_total, 121);
  EXPECT_EQ(g.later_drop, 2);
  // With the keys set, right context 6 gives 1 + 48 = 49 new frames first and 8 x 7 = 56 later.
  // The key of 17 replaces the 9 carried frames, so the total is 56 + 17 = 73 and the drop rises
  // to 3.
  h.sampling_frames_first = 1;
  h.pre_encode_cache_size = 17;
  g = transcribe::parakeet::chunk_geometry(h, 6);
  EXPECT_EQ(g.first_new, 49);
  EXPECT_EQ(g.later_new, 56);
  EXPECT_EQ(g.later_total, 73);
  EXPECT_EQ(g.later_drop, 3);
  // A drop count given by the model wins over the one worked out from the carried frames, which
  // was 3 just above.
  h.drop_extra_pre_encoded = 5;
  EXPECT_EQ(transcribe::parakeet::chunk_geometry(h, 6).later_drop, 5);
}

TEST(ParakeetStreamConfig, WithoutTheFirstSamplingKeyTheFirstChunkGivesAnOfflineChunk) {
  // Offline chunks hold R + 1 encoder frames; so must the first chunk, and each later one after
  // its dropped frames, whichever subsampling front the style implies.
  for (const std::int32_t style :
       {transcribe::parakeet::kStyleChunkedLimited, transcribe::parakeet::kStyleChunkedLimitedWithRc}) {
    // The flag has to agree with the style set below, since subsampled_frames is told the kind of
    // front and cannot read it from the parameters.
    const bool causal = style == transcribe::parakeet::kStyleChunkedLimited;
    for (const std::int32_t right : {0, 1, 3, 6, 13}) {
      SCOPED_TRACE(std::string(causal ? "causal" : "symmetric") + ", right " + std::to_string(right));
      ParakeetHParams h = menu_model();
      h.att_context_style = style;
      const auto g = transcribe::parakeet::chunk_geometry(h, right);
      EXPECT_EQ(transcribe::parakeet::subsampled_frames(g.first_total, causal), right + 1);
      // In the causal case with right 13, the 121 frames must subsample to 16, of which 2 are
      // dropped and 14 stay.
      EXPECT_EQ(transcribe::parakeet::subsampled_frames(g.later_total, causal) - g.later_drop, right + 1);
      // The first encoder frame a later chunk keeps sits at mel frame s x (R + 1), where the
      // offline frame R + 1 sits.
      const std::int32_t later_start = g.first_new - (g.later_total - g.later_new);
      // Causal with right 13: the later chunk starts at 105 - 9 = 96, and 96 + 8 x 2 = 112 = 8 x
      // 14.
      EXPECT_EQ(later_start + h.subsampling_factor * g.later_drop, h.subsampling_factor * (right + 1));
    }
  }
}

// Allowed keys of each query row as a string of '+' and '.'.
std::vector<std::string> pattern(const std::vector<float>& mask, std::int64_t rows, std::int64_t keys) {
  std::vector<std::string> out;
  for (std::int64_t q = 0; q < rows; ++q) {
    std::string row;
    // The mask is stored row by row, one row per query and one column per key. An infinite entry
    // hides the key and is drawn as '.', a finite one lets it through.
    for (std::int64_t j = 0; j < keys; ++j) row += std::isinf(mask[static_cast<std::size_t>(q * keys + j)]) ? '.' : '+';
    out.push_back(row);
  }
  return out;
}

// Keys are the cache slots followed by the new frames, and the cache fills from its right end.
// With chunks of 2 and one chunk of left context, queries 0 and 1 own keys 4 and 5 and also see 2
// and 3; queries 2 and 3 own 6 and 7 and see 4 and 5. With one slot of four filled, only key 3 of
// the cache is visible.
TEST(ParakeetStreamConfig, StreamChunkMaskHidesEmptySlotsAndLaterChunks) {
  // Cache of 4 slots, chunks of 2, one chunk of left context; 4 new frames.
  EXPECT_EQ(pattern(transcribe::parakeet::fill_stream_chunk_mask(4, 8, 4, 4, 2, 1), 4, 8),
            (std::vector<std::string>{"..++++..", "..++++..", "....++++", "....++++"}));
  // Only one slot filled yet: the older ones stay hidden.
  EXPECT_EQ(pattern(transcribe::parakeet::fill_stream_chunk_mask(2, 6, 4, 1, 4, 1), 2, 6),
            (std::vector<std::string>{"...+++", "...+++"}));
  // The first chunk sees only itself.
  EXPECT_EQ(pattern(transcribe::parakeet::fill_stream_chunk_mask(2, 6, 4, 0, 4, 1), 2, 6),
            (std::vector<std::string>{"....++", "....++"}));
}

// The chunk of frames 2 and 3 sees from 2 - 1 to 3 + 1, so keys 1 to 4. Frame 4 would reach key 5,
// but that is padding and stays hidden. The padding row keeps its own key, because a softmax over
// a row of nothing but minus infinity gives NaN.
TEST(ParakeetStreamConfig, BufferedMaskKeepsChunkContextAndPadding) {
  // L 1, C 2, R 1 over 6 frames, 5 of them real.
  EXPECT_EQ(pattern(transcribe::parakeet::fill_buffered_chunk_mask(6, 5, BufferedWindow{1, 2, 1}), 6, 6),
            (std::vector<std::string>{"+++...", "+++...", ".++++.", ".++++.", "...++.", ".....+"}));
}

TEST(ParakeetStreamConfig, WindowLayoutsOfAStream) {
  // L 4, C 2, R 1 samples: C + R, then C at a time, then a last half chunk. The last window has no
  // look-ahead, so its left context may take the room.
  struct Step {
    std::int64_t n_new;
    bool final;
    WindowLayout expected;
  };
  // The window holds at most 4 + 2 + 1 = 7 samples. By the second step 5 have come, so 2 are left
  // context; by the fourth there would be 6, cut to 4. The final step decodes the carried
  // look-ahead plus 1 new sample, a chunk of 2, and 7 - 2 = 5 remain on the left.
  const Step steps[] = {
      {3, false, {0, 2, 1}}, {2, false, {2, 2, 1}}, {2, false, {4, 2, 1}}, {2, false, {4, 2, 1}}, {1, true, {5, 2, 0}},
  };
  WindowLayout previous;
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("window " + std::to_string(++index));
    const WindowLayout next = transcribe::parakeet::next_window(previous, step.n_new, step.final, 4, 2, 1);
    EXPECT_EQ(next.left, step.expected.left);
    EXPECT_EQ(next.chunk, step.expected.chunk);
    EXPECT_EQ(next.right, step.expected.right);
    // Each layout is worked out from the one before it, so the steps only make sense in this
    // order.
    previous = next;
  }
  // A last window without new samples decodes the look-ahead it carries.
  const WindowLayout tail = transcribe::parakeet::next_window(WindowLayout{4, 2, 1}, 0, true, 4, 2, 1);
  // The one look-ahead sample becomes the chunk, and the old left context and chunk, 4 + 2, become
  // the left side.
  EXPECT_EQ(tail.chunk, 1);
  EXPECT_EQ(tail.right, 0);
  EXPECT_EQ(tail.left, 6);
}

}  // namespace
}  // namespace parakeet_test
