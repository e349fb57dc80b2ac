/*
 * Settles a parakeet stream's sizes before audio flows and fills its attention masks and window
 * layouts while it runs. The code holds no state: the results depend on the hyperparameters, the
 * caller's optional extension record and the counts passed in. Each resolver first has the record
 * checked, then reads its fields, falls back to model defaults for -1, and writes its outputs only
 * on success. The cache-aware stream takes its right context from one resolver into the chunk
 * geometry and chunk mask; the buffered stream takes its window into the sample layout and its own
 * mask.
 */
#include "speech-engine/families/parakeet/parakeet_stream_config.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/families/parakeet/parakeet_encoder_graph.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace transcribe::parakeet {
namespace {

// Added to an attention score before softmax, minus infinity gives that key a weight of exactly
// zero, while 0.0f leaves the score unchanged.
constexpr float kBlocked = -std::numeric_limits<float>::infinity();

// Copying the bytes keeps the read valid whatever the alignment or real type behind the void
// pointer. The caller must already know that the record reaches offset + 4 bytes.
std::int32_t read_i32(const void* record, std::size_t offset) {
  std::int32_t value = 0;
  std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
  return value;
}

// An empty menu yields 0, which the later lookup in that same empty menu rejects, so a model
// without a menu cannot get a window by default.
std::int32_t largest(const std::vector<std::int32_t>& list) {
  return list.empty() ? 0 : *std::max_element(list.begin(), list.end());
}

bool listed(const std::vector<std::int32_t>& list, std::int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string menu_text(const char* name, const std::vector<std::int32_t>& list) {
  std::string text = name;
  for (const std::int32_t value : list) text += std::to_string(value) + ",";
  return text;
}

// Without the file's value the first chunk takes the first count of frames from 1 up that, with
// the s x R of the right context, subsamples to the R + 1 encoder frames of an offline chunk: one
// frame, for the causal front and the symmetric one alike. The later chunks, which re-read the
// pre-encode cache and drop its encoder frames, then land on the offline frames too. A first
// chunk of s + s x R frames would give a causal front R + 2 frames and shift every later chunk.
std::int32_t first_sampling_frames(const ParakeetHParams& h, std::int32_t att_right) {
  const std::int32_t s = h.subsampling_factor;
  const bool causal = h.att_context_style == kStyleChunkedLimited;
  // Searching upwards gives the smallest count that fits; when none below s does, s is returned.
  // The product is widened to 64 bits before the multiplication so that a large right context
  // cannot overflow.
  for (std::int32_t frames = 1; frames < s; ++frames) {
    if (subsampled_frames(frames + static_cast<std::int64_t>(s) * att_right, causal) == att_right + 1) return frames;
  }
  return s;
}

}  // namespace

transcribe_status resolve_att_context(const ParakeetHParams& h, const void* ext, std::int32_t& left,
                                      std::int32_t& right) {
  if (const transcribe_status status = transcribe_check_ext_struct(ext, "PKST", 24); status != TRANSCRIBE_OK) {
    return status;
  }
  // Offset 16 is att_context_right, after the 8-byte size and two 4-byte words. A null record
  // counts as -1, the model default.
  const std::int32_t requested = ext != nullptr ? read_i32(ext, 16) : -1;
  if (requested == -1) {
    left = h.att_context_left;
    right = h.att_context_right;
    return TRANSCRIBE_OK;
  }
  if (requested < -1) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
                "from the model's training menu",
                requested);
  }
  // Only the right context is requested; the left one comes along from the same pair. If several
  // pairs share a right context, the first one wins.
  for (const auto& [menu_left, menu_right] : h.att_context_size_choices) {
    if (menu_right == requested) {
      left = menu_left;
      right = menu_right;
      return TRANSCRIBE_OK;
    }
  }
  std::string available;
  for (const auto& pair : h.att_context_size_choices) available += std::to_string(pair.second) + " ";
  return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
              "parakeet: requested att_context_right=%d not in model's training menu; available: %s", requested,
              available.c_str());
}

ChunkGeometry chunk_geometry(const ParakeetHParams& h, std::int32_t att_right) {
  const std::int32_t s = h.subsampling_factor;
  const std::int32_t cache = h.pre_encode_cache_size > 0 ? h.pre_encode_cache_size : s + 1;
  // The fallback drop counts the encoder frames that the re-read frames produce: with s = 8 the
  // cache is 9 frames and the drop is (9 - 1) / 8 + 1 = 2. With a right context of 1, later chunks
  // then have 16 new frames and 25 in total.
  const std::int32_t drop = h.drop_extra_pre_encoded > 0 ? h.drop_extra_pre_encoded : (cache - 1) / std::max(s, 1) + 1;
  const std::int32_t first_sampling =
      h.sampling_frames_first > 0 ? h.sampling_frames_first : first_sampling_frames(h, att_right);
  ChunkGeometry g;
  g.first_new = first_sampling + s * att_right;
  g.first_total = g.first_new;
  g.first_drop = 0;
  g.later_new = s * (att_right + 1);
  g.later_total = cache + g.later_new;
  g.later_drop = drop;
  return g;
}

// Chunks are counted from key column 0, cache slots included, so a query's own column decides its
// chunk. With t_cache 4, two rows, six keys, left 4, right 1 and channel_len 2, the chunk size is
// 2; query 0 sits in column 4, chunk 2, and sees columns 2 to 5. Columns 0 and 1 lie within its
// left context but are not filled yet.
std::vector<float> fill_stream_chunk_mask(std::int64_t rows, std::int64_t keys, std::int32_t t_cache,
                                          std::int32_t channel_len, std::int32_t att_left, std::int32_t att_right) {
  std::vector<float> mask(static_cast<std::size_t>(rows * keys), kBlocked);
  const std::int64_t chunk = static_cast<std::int64_t>(att_right) + 1;
  if (chunk < 1) return mask;
  // A negative left context means no limit. Otherwise only whole chunks count, so the division
  // drops any remainder.
  const std::int64_t left_chunks = att_left < 0 ? -1 : att_left / chunk;
  // The cache fills from its end: the valid entries are the last channel_len slots, just before
  // the new frames.
  const std::int64_t first_filled = static_cast<std::int64_t>(t_cache) - channel_len;
  for (std::int64_t q = 0; q < rows; ++q) {
    const std::int64_t i = keys - rows + q;
    const std::int64_t m = i / chunk;
    const std::int64_t begin =
        std::max(left_chunks < 0 ? 0 : std::max<std::int64_t>(m - left_chunks, 0) * chunk, first_filled);
    const std::int64_t end = std::min(chunk * (m + 1), keys);
    for (std::int64_t j = std::max<std::int64_t>(begin, 0); j < end; ++j) {
      mask[static_cast<std::size_t>(q * keys + j)] = 0.0f;
    }
  }
  return mask;
}

// A hop of 160 samples, subsampling by 8 and 16000 Hz give 80 ms. The lower bound of 1 matters
// because the result is used as a divisor.
std::int32_t encoder_frame_ms(const ParakeetHParams& h) {
  const std::int64_t ms =
      static_cast<std::int64_t>(h.hop_length) * h.subsampling_factor * 1000 / std::max<std::int64_t>(h.sample_rate, 1);
  return static_cast<std::int32_t>(std::max<std::int64_t>(ms, 1));
}

transcribe_status resolve_buffered_window(const ParakeetHParams& h, const void* ext, BufferedWindow& out) {
  if (const transcribe_status status = transcribe_check_ext_struct(ext, "PKBS", 32); status != TRANSCRIBE_OK) {
    return status;
  }
  const std::int32_t requested[3] = {ext != nullptr ? read_i32(ext, 16) : -1, ext != nullptr ? read_i32(ext, 20) : -1,
                                     ext != nullptr ? read_i32(ext, 24) : -1};
  const std::vector<std::int32_t>* lists[3] = {&h.att_chunk_left_choices, &h.att_chunk_chunk_choices,
                                               &h.att_chunk_right_choices};
  const std::int32_t frame_ms = encoder_frame_ms(h);
  std::int32_t frames[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // Each field is defaulted on its own, so a record may fix the chunk and leave both contexts to
    // the model. With 80 ms frames, 160 becomes 2 frames and 100 is refused rather than rounded.
    if (requested[k] == -1) {
      frames[k] = largest(*lists[k]);
    } else if (requested[k] < -1 || requested[k] % frame_ms != 0) {
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                  "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to select "
                  "the model default; otherwise the value must be 0 or a positive exact multiple of the %d ms "
                  "encoder frame.",
                  requested[0], requested[1], requested[2], frame_ms);
    } else {
      frames[k] = requested[k] / frame_ms;
    }
  }
  if (!listed(*lists[0], frames[0]) || !listed(*lists[1], frames[1]) || !listed(*lists[2], frames[2])) {
    const std::string allowed = menu_text("L=", *lists[0]) + menu_text(" C=", *lists[1]) + menu_text(" R=", *lists[2]);
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
                frames[0], frames[1], frames[2], allowed.c_str());
  }
  // Zero can pass the menu lookup, but a window needs a chunk of at least one frame.
  if (frames[1] == 0) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  out = BufferedWindow{frames[0], frames[1], frames[2]};
  return TRANSCRIBE_OK;
}

// The previous look-ahead plus the new samples forms the new chunk and look-ahead, and the
// previous left and chunk become history. With L, C, R = 10, 4, 2 and a previous window of 8, 4,
// 2, four new samples give 10, 4, 2. A window that is not final needs at least chunk_samples
// carried, or its right part would turn negative.
WindowLayout next_window(const WindowLayout& previous, std::int64_t n_new, bool final, std::int64_t left_samples,
                         std::int64_t chunk_samples, std::int64_t right_samples) {
  const std::int64_t carry = previous.right + n_new;
  WindowLayout next;
  next.chunk = final ? carry : chunk_samples;
  next.right = final ? 0 : carry - chunk_samples;
  const std::int64_t before = previous.left + previous.chunk;
  // The limit applies to the whole window, not to the left part alone, so a short final window
  // keeps more history than left_samples: after 10, 4, 2, one last sample gives 13, 3, 0.
  const std::int64_t excess = next.right + next.chunk + before - (left_samples + chunk_samples + right_samples);
  next.left = before - std::max<std::int64_t>(excess, 0);
  return next;
}

std::vector<float> fill_buffered_chunk_mask(std::int64_t t, std::int64_t valid, const BufferedWindow& w) {
  std::vector<float> mask(static_cast<std::size_t>(t * t), kBlocked);
  const std::int64_t bound = std::min(t, std::max<std::int64_t>(valid, 0));
  const std::int64_t c = std::max(w.chunk, 1);
  for (std::int64_t i = 0; i < t; ++i) {
    if (i >= bound) {
      mask[static_cast<std::size_t>(i * t + i)] = 0.0f;
      continue;
    }
    // The left bound here counts frames, not whole chunks. With t 8, valid 7 and a window of 2, 2,
    // 1, query 4 is in chunk 2 and sees frames 2 to 6; frame 7 is padding.
    const std::int64_t k = i / c;
    const std::int64_t begin = std::max<std::int64_t>(c * k - w.left, 0);
    const std::int64_t end = std::min({c * (k + 1) + w.right, t, bound});
    for (std::int64_t j = begin; j < end; ++j) {
      mask[static_cast<std::size_t>(i * t + j)] = 0.0f;
    }
  }
  return mask;
}

}  // namespace transcribe::parakeet
