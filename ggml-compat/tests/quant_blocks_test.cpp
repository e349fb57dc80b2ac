// Quantised block layouts: blocks built by hand from the documented layouts must decode to the
// values the layout defines, and values on a block's grid must encode back to the same bytes.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

using namespace ggml_test;

namespace {

using BlockBytes = std::vector<uint8_t>;

// Stores v rounded to half precision at a byte offset. The buffer must already have its full size,
// since nothing here grows it, and memcpy avoids any demand on the alignment of offset.
void put_half(BlockBytes& b, size_t offset, float v) {
  const ggml_fp16_t h = ggml_fp32_to_fp16(v);
  std::memcpy(b.data() + offset, &h, 2);
}

// Gives the float a decoder sees once v has been stored by put_half. A scale such as 0.0137 has no
// exact half, so expected values must be built from this rounded number to compare equal.
float half_value(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

// A hand-made block and the values its layout defines.
struct Block {
  BlockBytes bytes;
  // These are the exact floats that bytes decodes to, in element order; the tests compare them for
  // equality, without a tolerance.
  std::vector<float> values;
};

// Quants 0..q_max for n elements: every value appears in a random order, so the block's minimum
// and maximum (the encoder's anchors) are present.
std::vector<int> spread_quants(std::mt19937& rng, int n, int q_max) {
  std::vector<int> q(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Cycling through the range needs n > q_max for every value to occur. With n = 32, a q_max of
    // 15 gives each value twice and 31 gives each once; 16 elements with q_max 3 give each four
    // times.
    q[static_cast<size_t>(i)] = i % (q_max + 1);
  }
  std::shuffle(q.begin(), q.end(), rng);
  return q;
}

// Q4_0 / Q5_0: value = (q - offset) * d; the element with q = 0 has the largest magnitude.
Block make_symmetric_32(ggml_type type, std::mt19937& rng, float d) {
  const bool five = type == GGML_TYPE_Q5_0;
  const int offset = five ? 16 : 8;
  std::vector<int> q = spread_quants(rng, 32, five ? 31 : 15);
  Block b;
  // 18 bytes are a 2-byte scale and 16 bytes of nibble pairs; the five-bit type puts 4 bytes of
  // fifth bits between them, making 22.
  b.bytes.assign(five ? 22 : 18, 0);
  put_half(b.bytes, 0, d);
  const size_t qs = five ? 6 : 2;
  uint32_t qh = 0;
  for (int j = 0; j < 16; ++j) {
    // Byte j pairs element j (low nibble) with element j + 16 (high nibble), not with its
    // neighbour. For q[0] = 19 and q[16] = 5 the byte is 3 | 5 << 4 = 0x53, and the 16 lost from
    // q[0] becomes bit 0 of qh.
    b.bytes[qs + j] = static_cast<uint8_t>((q[j] & 15) | ((q[j + 16] & 15) << 4));
    qh |= static_cast<uint32_t>((q[j] >> 4) & 1) << j;
    qh |= static_cast<uint32_t>((q[j + 16] >> 4) & 1) << (j + 16);
  }
  if (five) {
    for (int i = 0; i < 4; ++i) {
      // Writing by shifts fixes the byte order as lowest bits first, whatever the byte order of
      // the host.
      b.bytes[2 + i] = static_cast<uint8_t>(qh >> (8 * i));
    }
  }
  for (int j = 0; j < 32; ++j) {
    b.values.push_back(static_cast<float>(q[j] - offset) * half_value(d));
  }
  return b;
}

// Q4_1 / Q5_1: value = q * d + m; quants 0 and q_max both occur.
Block make_affine_32(ggml_type type, std::mt19937& rng, float d, float m) {
  const bool five = type == GGML_TYPE_Q5_1;
  std::vector<int> q = spread_quants(rng, 32, five ? 31 : 15);
  Block b;
  // As in the symmetric blocks, but a second half holding m follows the scale, so each later
  // section starts 2 bytes further on: fifth bits at 4, nibbles at 8, or at 4 when there are no
  // fifth bits.
  b.bytes.assign(five ? 24 : 20, 0);
  put_half(b.bytes, 0, d);
  put_half(b.bytes, 2, m);
  const size_t qs = five ? 8 : 4;
  uint32_t qh = 0;
  for (int j = 0; j < 16; ++j) {
    b.bytes[qs + j] = static_cast<uint8_t>((q[j] & 15) | ((q[j + 16] & 15) << 4));
    qh |= static_cast<uint32_t>((q[j] >> 4) & 1) << j;
    qh |= static_cast<uint32_t>((q[j + 16] >> 4) & 1) << (j + 16);
  }
  if (five) {
    for (int i = 0; i < 4; ++i) {
      b.bytes[4 + i] = static_cast<uint8_t>(qh >> (8 * i));
    }
  }
  for (int j = 0; j < 32; ++j) {
    // Both halves are rounded before use. Quant 0 gives exactly m, the block's minimum for a
    // positive d, and q_max gives its maximum.
    b.values.push_back(static_cast<float>(q[j]) * half_value(d) + half_value(m));
  }
  return b;
}

// Q8_0 / Q8_1 with amax = 127 d: quants -127..127 with one at -127.
Block make_q8(ggml_type type, std::mt19937& rng, float d) {
  const bool with_sum = type == GGML_TYPE_Q8_1;
  // The draw starts at -126 so that -127 comes only from the fixed element 9. That element
  // guarantees a magnitude of 127 in every block, which pins the scale to d.
  std::uniform_int_distribution<int> dist(-126, 127);
  std::vector<int> q(32);
  int sum = 0;
  for (int j = 0; j < 32; ++j) {
    q[j] = j == 9 ? -127 : dist(rng);
    sum += q[j];
  }
  Block b;
  b.bytes.assign(with_sum ? 36 : 34, 0);
  put_half(b.bytes, 0, d);
  if (with_sum) {
    // The extra field is the sum of the quants already multiplied by the scale, rounded to half
    // only after the product.
    put_half(b.bytes, 2, half_value(d) * static_cast<float>(sum));
  }
  for (int j = 0; j < 32; ++j) {
    // Going through int8_t keeps the two's complement bit pattern, so -127 is stored as 0x81.
    b.bytes[(with_sum ? 4 : 2) + j] = static_cast<uint8_t>(static_cast<int8_t>(q[j]));
    b.values.push_back(static_cast<float>(q[j]) * half_value(d));
  }
  return b;
}

// Checks the two directions separately: the bytes must decode to values, and values, not the
// decoded result, must encode to the bytes. The number of values must be a whole number of blocks.
// A type without a decoder passes check_to_float as false; a missing decoder otherwise ends this
// helper before the encoder is tried.
void expect_round_trip(ggml_type type, const Block& block, ggml_from_float_t encode, bool check_to_float) {
  const ggml_type_traits* traits = ggml_get_type_traits(type);
  const auto n = static_cast<int64_t>(block.values.size());
  if (check_to_float) {
    ASSERT_NE(traits->to_float, nullptr);
    std::vector<float> decoded(block.values.size());
    traits->to_float(block.bytes.data(), decoded.data(), n);
    EXPECT_EQ(decoded, block.values) << "to_float";
  }
  BlockBytes encoded(block.bytes.size());
  encode(block.values.data(), encoded.data(), n);
  EXPECT_EQ(encoded, block.bytes) << "from_float";
}

TEST(QuantBlocks, ThirtyTwoElementTypesRoundTripHandMadeBlocks) {
  // One generator runs through the whole test, so adding or reordering a case changes the blocks
  // of every case after it.
  std::mt19937 rng(5);
  const float scales[] = {0.5f, 0.0137f, 3.25f, 0.001f};
  for (float d : scales) {
    SCOPED_TRACE("d " + std::to_string(d));
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q5_0}) {
      SCOPED_TRACE(ggml_type_name(type));
      expect_round_trip(type, make_symmetric_32(type, rng, d), ggml_get_type_traits(type)->from_float_ref, true);
    }
    for (ggml_type type : {GGML_TYPE_Q4_1, GGML_TYPE_Q5_1}) {
      SCOPED_TRACE(ggml_type_name(type));
      // d = (max - min) / q_max must come back exactly, so use power-of-two steps here
      const float step = std::ldexp(1.0f, static_cast<int>(std::floor(std::log2(d))));
      // For d = 0.0137 the floor of log2 is -7, so step is 0.0078125 and m is -0.0546875 + 0.25 =
      // 0.1953125. Both fit a half exactly, and so do the pairs from the other scales.
      expect_round_trip(type, make_affine_32(type, rng, step, -7.0f * step + 0.25f),
                        ggml_get_type_traits(type)->from_float_ref, true);
    }
    expect_round_trip(GGML_TYPE_Q8_0, make_q8(GGML_TYPE_Q8_0, rng, 0.5f),
                      ggml_get_type_traits(GGML_TYPE_Q8_0)->from_float_ref, true);
    // The CPU encoder must agree with the reference one here because the values lie on the grid,
    // where the two ways of rounding halves do not matter.
    expect_round_trip(GGML_TYPE_Q8_0, make_q8(GGML_TYPE_Q8_0, rng, 0.5f),
                      ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float, true);
    // Q8_1 has no to_float; the layout decoder checks the values
    const Block q81 = make_q8(GGML_TYPE_Q8_1, rng, 0.25f);
    expect_round_trip(GGML_TYPE_Q8_1, q81, ggml_get_type_traits(GGML_TYPE_Q8_1)->from_float_ref, false);
    expect_round_trip(GGML_TYPE_Q8_1, q81, ggml_get_type_traits_cpu(GGML_TYPE_Q8_1)->from_float, false);
    const std::vector<double> decoded = decode_blocks(GGML_TYPE_Q8_1, q81.bytes.data(), 32);
    EXPECT_EQ(decoded, std::vector<double>(q81.values.begin(), q81.values.end()));
  }
}

TEST(QuantBlocks, ReferenceAndCpuQ8RoundHalvesDifferently) {
  // amax 127 gives d = 1 for both; 2.5 and -6.5 sit exactly between two quants
  std::vector<float> x(32, 0.0f);
  x[0] = 127.0f;
  x[1] = 2.5f;
  x[2] = -6.5f;
  x[3] = 3.5f;
  // The scale takes bytes 0 and 1, so element i is at byte 2 + i: index 3 below is x[1] = 2.5 and
  // index 5 is x[3] = 3.5.
  BlockBytes ref(34), cpu(34);
  ggml_get_type_traits(GGML_TYPE_Q8_0)->from_float_ref(x.data(), ref.data(), 32);
  ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float(x.data(), cpu.data(), 32);
  EXPECT_EQ(static_cast<int8_t>(ref[3]), 3);  // away from zero
  EXPECT_EQ(static_cast<int8_t>(ref[4]), -7);
  EXPECT_EQ(static_cast<int8_t>(ref[5]), 4);
  EXPECT_EQ(static_cast<int8_t>(cpu[3]), 2);  // to even
  EXPECT_EQ(static_cast<int8_t>(cpu[4]), -6);
  // 3.5 gives 4 under both rules, since its even neighbour is also the one away from zero; only
  // 2.5 and -6.5 tell the encoders apart.
  EXPECT_EQ(static_cast<int8_t>(cpu[5]), 4);
  EXPECT_EQ(static_cast<int8_t>(cpu[2]), 127);
}

TEST(QuantBlocks, AllZeroBlocksEncodeToZeroScale) {
  const std::vector<float> zeros(256, 0.0f);
  struct Case {
    ggml_type type;
    uint8_t zero_quant_byte;  // what a zero element packs to
  } cases[] = {{GGML_TYPE_Q4_0, 0x88}, {GGML_TYPE_Q5_0, 0x00}, {GGML_TYPE_Q8_0, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ggml_type_name(c.type));
    BlockBytes out(ggml_type_size(c.type));
    ggml_get_type_traits(c.type)->from_float_ref(zeros.data(), out.data(), 32);
    ggml_fp16_t d;
    std::memcpy(&d, out.data(), 2);
    EXPECT_EQ(ggml_fp16_to_fp32(d), 0.0f);  // either sign of zero will do
    // Zero is quant 8 in Q4_0, so a pair packs to 8 | 8 << 4 = 0x88. In Q5_0 it is 16, whose low
    // four bits are 0; its fifth bit is kept in the earlier bytes, not in this last one.
    EXPECT_EQ(out.back(), c.zero_quant_byte);
  }
}

// ---- 256-element super-blocks ----

struct KBlock {
  BlockBytes bytes;
  std::vector<float> values;
};

// Q2_K / Q4_K / Q5_K: value = d * sc * q - dmin * m per group.
KBlock make_affine_k(ggml_type type, std::mt19937& rng, float d, float dmin) {
  const int group = type == GGML_TYPE_Q2_K ? 16 : 32;
  const int groups = 256 / group;
  const int q_max = type == GGML_TYPE_Q2_K ? 3 : (type == GGML_TYPE_Q4_K ? 15 : 31);
  const int s_max = type == GGML_TYPE_Q2_K ? 15 : 63;
  // Scales start at 1 because a scale of 0 would give every element of the group the same value,
  // and the quants could not be recovered. A minimum of 0 loses nothing.
  std::uniform_int_distribution<int> sc_dist(1, s_max), m_dist(0, s_max);
  std::vector<int> sc(groups), m(groups), q(256);
  for (int g = 0; g < groups; ++g) {
    // Group 1 gets the top scale and group 2 the top minimum to make d and dmin unambiguous. If
    // the largest scale were 30 of 63, a smaller d with a scale of 63 would describe that group
    // equally well.
    sc[g] = g == 1 ? s_max : sc_dist(rng);
    m[g] = g == 2 ? s_max : m_dist(rng);
    const std::vector<int> gq = spread_quants(rng, group, q_max);
    std::copy(gq.begin(), gq.end(), q.begin() + g * group);
  }
  KBlock b;
  const float dh = half_value(d), dminh = half_value(dmin);
  for (int e = 0; e < 256; ++e) {
    // The comparison with the decoder is exact, so the order of the float products matters: the
    // group's scale is formed first, then multiplied by the quant.
    b.values.push_back(dh * static_cast<float>(sc[e / group]) * static_cast<float>(q[e]) -
                       dminh * static_cast<float>(m[e / group]));
  }
  if (type == GGML_TYPE_Q2_K) {
    // 84 bytes are 16 of scale and minimum nibbles, 64 of two-bit quants and two halves, which
    // come last in this type.
    b.bytes.assign(84, 0);
    for (int g = 0; g < 16; ++g) {
      b.bytes[g] = static_cast<uint8_t>(sc[g] | (m[g] << 4));
    }
    for (int e = 0; e < 256; ++e) {
      // Each byte holds four elements that lie 32 apart. Element 200 has h = 1, s = 2 and l = 8,
      // so it goes into byte 16 + 32 + 8 = 56 at bits 4 and 5. The OR relies on the bytes having
      // been zeroed.
      const int h = e / 128, s = (e % 128) / 32, l = e % 32;
      b.bytes[16 + 32 * h + l] |= static_cast<uint8_t>(q[e] << (2 * s));
    }
    put_half(b.bytes, 80, d);
    put_half(b.bytes, 82, dmin);
    return b;
  }
  b.bytes.assign(type == GGML_TYPE_Q4_K ? 144 : 176, 0);
  put_half(b.bytes, 0, d);
  put_half(b.bytes, 2, dmin);
  uint8_t* scales = b.bytes.data() + 4;
  for (int j = 0; j < 4; ++j) {
    // Eight scales and eight minimums of 6 bits share 12 bytes. The first four of each keep their
    // 6 bits whole, and the last four are split: with sc[0] = 10 and sc[4] = 45, byte 0 is 10 | 2
    // << 6 = 138 and the remaining 13 goes into the low nibble of byte 8.
    scales[j] = static_cast<uint8_t>(sc[j] | ((sc[j + 4] >> 4) << 6));
    scales[j + 4] = static_cast<uint8_t>(m[j] | ((m[j + 4] >> 4) << 6));
    scales[j + 8] = static_cast<uint8_t>((sc[j + 4] & 15) | ((m[j + 4] & 15) << 4));
  }
  const bool five = type == GGML_TYPE_Q5_K;
  // For Q4_K qh and qs point at the same bytes, so qh may only be written when five is true.
  uint8_t* qh = b.bytes.data() + 16;
  uint8_t* qs = b.bytes.data() + (five ? 48 : 16);
  for (int c = 0; c < 4; ++c) {
    for (int l = 0; l < 32; ++l) {
      const int lo = q[64 * c + l], hi = q[64 * c + 32 + l];
      qs[32 * c + l] = static_cast<uint8_t>((lo & 15) | ((hi & 15) << 4));
      if (five) {
        // Every qh byte collects the fifth bits of eight elements, two from each run of 64.
        // Element 100 is the hi of c = 1, l = 4, so its bit is bit 3 of qh[4].
        qh[l] |= static_cast<uint8_t>(((lo >> 4) << (2 * c)) | ((hi >> 4) << (2 * c + 1)));
      }
    }
  }
  return b;
}

// Q3_K / Q6_K: value = d * sc * q, signed scales and quants; each group holds the most negative
// quant and group 3 the most negative scale.
KBlock make_signed_k(ggml_type type, std::mt19937& rng, float d) {
  const bool six = type == GGML_TYPE_Q6_K;
  const int q_lo = six ? -32 : -4, q_hi = six ? 31 : 3;
  const int s_lo = six ? -128 : -32, s_hi = six ? 127 : 31;
  // Both draws leave out the lowest value, so it occurs only where it is placed by hand below.
  std::uniform_int_distribution<int> q_dist(q_lo + 1, q_hi), s_dist(s_lo + 1, s_hi);
  std::vector<int> sc(16), q(256);
  for (int g = 0; g < 16; ++g) {
    // A zero scale would wipe out its group's quants, so it is drawn again. Group 3 has a fixed
    // nonzero scale and passes at once.
    do {
      sc[g] = g == 3 ? s_lo : s_dist(rng);
    } while (sc[g] == 0);
    for (int j = 0; j < 16; ++j) {
      // The lowest quant sits at a different position in each group, as 5 and 16 share no factor:
      // position 15 in group 3, position 4 in group 4.
      q[16 * g + j] = j == (g * 5) % 16 ? q_lo : q_dist(rng);
    }
  }
  KBlock b;
  for (int e = 0; e < 256; ++e) {
    b.values.push_back(half_value(d) * static_cast<float>(sc[e / 16]) * static_cast<float>(q[e]));
  }
  if (six) {
    b.bytes.assign(210, 0);
    for (int h = 0; h < 2; ++h) {
      for (int l = 0; l < 32; ++l) {
        const int base = 128 * h;
        // Adding 32 moves -32..31 to 0..63, so the split into four low and two high bits works on
        // unsigned numbers.
        const int q1 = q[base + l] + 32, q2 = q[base + 32 + l] + 32;
        const int q3 = q[base + 64 + l] + 32, q4 = q[base + 96 + l] + 32;
        b.bytes[64 * h + l] = static_cast<uint8_t>((q1 & 15) | ((q3 & 15) << 4));
        b.bytes[64 * h + l + 32] = static_cast<uint8_t>((q2 & 15) | ((q4 & 15) << 4));
        // The high bits of four elements 32 apart share one byte. Element 200 is the q3 of h = 1,
        // l = 8: its low bits are the high nibble of byte 72 and its top two are bits 4 and 5 of
        // byte 168.
        b.bytes[128 + 32 * h + l] =
            static_cast<uint8_t>((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
      }
    }
    for (int g = 0; g < 16; ++g) {
      b.bytes[192 + g] = static_cast<uint8_t>(static_cast<int8_t>(sc[g]));
    }
    put_half(b.bytes, 208, d);
    return b;
  }
  // 110 bytes are 32 of third bits, 64 of low bit pairs, 12 of packed scales and the half.
  b.bytes.assign(110, 0);
  for (int e = 0; e < 256; ++e) {
    const int h = e / 128, s = (e % 128) / 32, l = e % 32;
    // The shift by 4 gives 0..7, stored as two low bits and a separate third bit. A quant of 2
    // becomes 6: low bits 2, third bit set. A quant of -1 becomes 3, with the third bit clear.
    const int u = q[e] + 4;
    b.bytes[32 + 32 * h + l] |= static_cast<uint8_t>((u & 3) << (2 * s));
    if (u >= 4) {
      b.bytes[l] |= static_cast<uint8_t>(1 << (4 * h + s));
    }
  }
  uint8_t* scales = b.bytes.data() + 96;
  for (int j = 0; j < 16; ++j) {
    const int v = sc[j] + 32;
    // The low nibbles of scales j and j + 8 share byte j, while the top two bits of four scales
    // share one of the last four bytes. Scale 13 goes to the high nibble of byte 5 and to bits 6
    // and 7 of byte 9.
    scales[j < 8 ? j : j - 8] |= static_cast<uint8_t>(j < 8 ? (v & 15) : (v & 15) << 4);
    scales[8 + j % 4] |= static_cast<uint8_t>((v >> 4) << (2 * (j / 4)));
  }
  put_half(b.bytes, 108, d);
  return b;
}

TEST(QuantBlocks, SuperBlockTypesRoundTripHandMadeBlocks) {
  std::mt19937 rng(11);
  const float scales[] = {0.0137f, 0.5f, 0.002f};
  for (float d : scales) {
    SCOPED_TRACE("d " + std::to_string(d));
    for (ggml_type type : {GGML_TYPE_Q2_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K}) {
      SCOPED_TRACE(ggml_type_name(type));
      const KBlock b = make_affine_k(type, rng, d, d * 0.75f);
      expect_round_trip(type, Block{b.bytes, b.values}, ggml_get_type_traits(type)->from_float_ref, true);
    }
    for (ggml_type type : {GGML_TYPE_Q3_K, GGML_TYPE_Q6_K}) {
      SCOPED_TRACE(ggml_type_name(type));
      const KBlock b = make_signed_k(type, rng, d);
      expect_round_trip(type, Block{b.bytes, b.values}, ggml_get_type_traits(type)->from_float_ref, true);
    }
  }
}

TEST(QuantBlocks, Q8KEncodesWithFloatScaleAndGroupSums) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(-126, 127);
  // A power of two makes every d * q exact in float, so the scale and quants can be checked for
  // equality.
  const float d = 0.03125f;
  std::vector<int> q(256);
  std::vector<float> x(256);
  for (int e = 0; e < 256; ++e) {
    q[e] = e == 77 ? -127 : dist(rng);
    x[e] = d * static_cast<float>(q[e]);
  }
  // 292 bytes are a 4-byte float scale, 256 signed quants and, from byte 260, sixteen 16-bit group
  // sums. A sum is at most 16 * 127 = 2032 in magnitude, so it fits.
  BlockBytes out(292);
  ggml_get_type_traits_cpu(GGML_TYPE_Q8_K)->from_float(x.data(), out.data(), 256);
  float stored_d;
  std::memcpy(&stored_d, out.data(), 4);
  EXPECT_EQ(stored_d, d);
  for (int e = 0; e < 256; ++e) {
    ASSERT_EQ(static_cast<int8_t>(out[4 + e]), q[e]) << "element " << e;
  }
  for (int g = 0; g < 16; ++g) {
    int sum = 0;
    for (int j = 0; j < 16; ++j) {
      sum += q[16 * g + j];
    }
    int16_t stored;
    std::memcpy(&stored, out.data() + 260 + 2 * g, 2);
    EXPECT_EQ(stored, sum) << "group " << g;
  }
  const std::vector<double> decoded = decode_blocks(GGML_TYPE_Q8_K, out.data(), 256);
  EXPECT_EQ(decoded, std::vector<double>(x.begin(), x.end()));
}

// Q8_K worked by hand from its rule: iscale = -127 / (the largest-magnitude element), q = the
// nearest integer to iscale * x with halves to even, d = 1 / iscale (negative when that element is
// positive). Every x below makes iscale * x exact in float, so the expected quants are exact.
TEST(QuantBlocks, Q8KWorkedBlocksMatchByteForByte) {
  struct Placed {
    int at;
    float x;
    int q;
  };
  struct Case {
    const char* name;
    float d;
    std::vector<Placed> placed;  // every other element is 0
  } cases[] = {
      {"largest element negative, halves go to the even neighbour",
       1.0f,
       {{0, -127.0f, -127}, {1, 2.5f, 2}, {2, 3.5f, 4}, {17, -0.5f, 0}, {18, -1.5f, -2}, {255, 126.5f, 126}}},
      {"largest element positive: negative scale",
       -1.0f / 63.5f,
       {{5, 2.0f, -127}, {40, 1.0f, -64}, {41, -0.5f, 32}, {200, 0.25f, -16}, {201, -2.0f, 127}}},
  };
  // In the second case 2.0 gives iscale = -63.5, so 1.0 becomes -63.5 and goes to the even -64,
  // and -0.5 becomes 31.75 and goes to 32. Element 201 has the same magnitude as element 5, and
  // the negative scale expected shows that the earlier one decides.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(256, 0.0f);
    BlockBytes want(292, 0);
    std::memcpy(want.data(), &c.d, 4);
    int group_sums[16] = {};
    for (const Placed& p : c.placed) {
      x[static_cast<size_t>(p.at)] = p.x;
      want[static_cast<size_t>(4 + p.at)] = static_cast<uint8_t>(static_cast<int8_t>(p.q));
      // Elements not listed add nothing. In the first case group 0 sums to -127 + 2 + 4 = -121 and
      // group 1 to 0 - 2 = -2.
      group_sums[p.at / 16] += p.q;
    }
    for (int g = 0; g < 16; ++g) {
      const auto sum = static_cast<int16_t>(group_sums[g]);
      std::memcpy(want.data() + 260 + 2 * g, &sum, 2);
    }
    BlockBytes got(292);
    ggml_get_type_traits_cpu(GGML_TYPE_Q8_K)->from_float(x.data(), got.data(), 256);
    EXPECT_EQ(got, want);
  }
  // The nonzero filler proves that the encoder writes every byte of a zero block, sums included,
  // rather than leaving the old contents.
  BlockBytes zero(292, 0xEE);
  const std::vector<float> zeros(256, 0.0f);
  ggml_get_type_traits_cpu(GGML_TYPE_Q8_K)->from_float(zeros.data(), zero.data(), 256);
  EXPECT_EQ(zero, BlockBytes(292, 0)) << "an all-zero block: d = 0 and every quant 0";
}

// The 32-element encoders map a block's anchor (its largest-magnitude element, or its minimum and
// maximum) onto the end of the quant range, so a decoded block has the same anchor and encodes
// again to the same bytes. (The super-block encoders round each group's scale against the
// super-block's, and a decoded group can then fit a neighbouring scale: no such promise there.)
TEST(QuantBlocks, EncodingDecodedRowsGivesTheSameBytes) {
  struct Rows {
    const char* name;
    float (*value)(float normal, int i);
  } rows[] = {
      {"normal", [](float v, int) { return v; }},
      {"all positive", [](float v, int) { return std::fabs(v) + 0.5f; }},
      {"constant", [](float, int) { return 0.25f; }},
      {"sparse outliers", [](float v, int i) { return i % 97 == 0 ? 40.0f * v : v; }},
      {"half zero", [](float v, int i) { return i % 64 < 32 ? 0.0f : v; }},
  };
  constexpr int kRequantiseLength = 32 * 128;
  std::mt19937 rng(29);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  // The shapes reach the edge cases: a constant row leaves the affine types no range between
  // minimum and maximum, the half-zero row makes every other 32-element block all zero, and
  // outliers every 97 elements fall at changing positions within the blocks.
  for (const Rows& r : rows) {
    std::vector<float> x(kRequantiseLength);
    for (int i = 0; i < kRequantiseLength; ++i) {
      x[static_cast<size_t>(i)] = r.value(dist(rng), i);
    }
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0}) {
      SCOPED_TRACE(std::string(r.name) + " " + ggml_type_name(type));
      const ggml_type_traits* traits = ggml_get_type_traits(type);
      BlockBytes first(ggml_row_size(type, kRequantiseLength)), again(first.size());
      std::vector<float> decoded(x.size());
      traits->from_float_ref(x.data(), first.data(), kRequantiseLength);
      traits->to_float(first.data(), decoded.data(), kRequantiseLength);
      // Encoding starts from the decoded floats, not from x, so any drift in the scale or a quant
      // shows up as a changed byte.
      traits->from_float_ref(decoded.data(), again.data(), kRequantiseLength);
      EXPECT_EQ(again, first);
    }
  }
}

TEST(QuantBlocks, EncodersKeepRandomDataClose) {
  // a quality floor for rows that are not on any grid: error well below one quant step
  struct Case {
    ggml_type type;
    double max_rms;  // relative to the data's rms
  } cases[] = {{GGML_TYPE_Q4_0, 0.15}, {GGML_TYPE_Q4_1, 0.12}, {GGML_TYPE_Q5_0, 0.08}, {GGML_TYPE_Q5_1, 0.06},
               {GGML_TYPE_Q8_0, 0.01}, {GGML_TYPE_Q2_K, 0.45}, {GGML_TYPE_Q3_K, 0.3},  {GGML_TYPE_Q4_K, 0.12},
               {GGML_TYPE_Q5_K, 0.06}, {GGML_TYPE_Q6_K, 0.03}};
  std::mt19937 rng(17);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  // 1024 elements are a whole number of blocks for every type here: 32 small blocks or 4
  // super-blocks.
  std::vector<float> x(1024);
  for (float& v : x) {
    v = dist(rng);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(ggml_type_name(c.type));
    BlockBytes q(ggml_row_size(c.type, 1024));
    ASSERT_EQ(ggml_quantize_chunk(c.type, x.data(), q.data(), 0, 1, 1024, nullptr), q.size());
    std::vector<float> y(1024);
    ggml_get_type_traits(c.type)->to_float(q.data(), y.data(), 1024);
    double err = 0, ref = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      err += (x[i] - y[i]) * (x[i] - y[i]);
      ref += x[i] * x[i];
    }
    // Both sums run over the same elements, so the count cancels and the root of their ratio is
    // the relative rms error.
    EXPECT_LT(std::sqrt(err / ref), c.max_rms);
  }
}

TEST(QuantBlocks, QuantizeChunkWritesRowsAtTheirOffset) {
  std::vector<float> x(4 * 64);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = std::sin(static_cast<float>(i));
  }
  const size_t row = ggml_row_size(GGML_TYPE_Q8_0, 64);
  BlockBytes whole(4 * row), parts(4 * row, 0xAB);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), whole.data(), 0, 4, 64, nullptr);
  // The start is counted in elements: 128 is row 2 of 64. A row is two 34-byte blocks, 68 bytes,
  // so writing begins at byte 136, and the return value covers only the two rows written.
  EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), parts.data(), 128, 2, 64, nullptr), 2 * row);
  EXPECT_EQ(parts[0], 0xAB);  // rows before the chunk untouched
  EXPECT_TRUE(std::equal(whole.begin() + 2 * row, whole.end(), parts.begin() + 2 * row));
}

}  // namespace
