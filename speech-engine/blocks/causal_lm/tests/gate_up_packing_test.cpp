// Packing gate and up projections into one weights matrix, and the refusals.
#include "speech-engine/blocks/causal_lm/gate_up_packing.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-alloc.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::LogCapture;

// Source tensors on the CPU back end.
class PackGateUp : public ::testing::Test {
 protected:
  // Descriptions only, with room for 16 tensors; the data comes from allocate().
  PackGateUp() { ctx_ = ggml_init(ggml_init_params{16 * ggml_tensor_overhead(), nullptr, true}); }
  // Buffers are released before the back end that made them. A test may already have freed
  // packed_, so packed_free has to accept an emptied record.
  ~PackGateUp() override {
    causal_lm::packed_free(packed_);
    ggml_backend_buffer_free(buffer_);
    ggml_free(ctx_);
    ggml_backend_free(cpu_);
  }
  ggml_tensor* tensor(ggml_type type, std::int64_t ne0, std::int64_t ne1) {
    return ggml_new_tensor_2d(ctx_, type, ne0, ne1);
  }
  // Call once, after the last tensor(): tensors added later would have no data, and a second call
  // would overwrite the buffer that the destructor frees.
  void allocate() { buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_); }

  ggml_backend_t cpu_ = ggml_backend_cpu_init();
  ggml_context* ctx_;
  ggml_backend_buffer_t buffer_ = nullptr;
  causal_lm::PackedWeights packed_;
};

// Packs an F32 pair and an F16 pair in one call and compares the results byte for byte.
TEST_F(PackGateUp, GateBytesComeFirstThenUpBytes) {
  ggml_tensor* gates[2] = {tensor(GGML_TYPE_F32, 8, 16), tensor(GGML_TYPE_F16, 8, 16)};
  ggml_tensor* ups[2] = {tensor(GGML_TYPE_F32, 8, 16), tensor(GGML_TYPE_F16, 8, 16)};
  allocate();
  std::vector<std::vector<std::uint8_t>> gate_bytes;
  std::vector<std::vector<std::uint8_t>> up_bytes;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::uint8_t> g(ggml_nbytes(gates[i]));
    std::vector<std::uint8_t> u(ggml_nbytes(ups[i]));
    for (std::size_t j = 0; j < g.size(); ++j) {
      // Gate bytes rise by 7 and up bytes fall by 3, wrapping at 256, with i shifting the second
      // pair. Swapped halves or swapped entries therefore do not compare equal.
      g[j] = static_cast<std::uint8_t>(j * 7 + i);
      u[j] = static_cast<std::uint8_t>(255 - j * 3 - i);
    }
    ggml_backend_tensor_set(gates[i], g.data(), 0, g.size());
    ggml_backend_tensor_set(ups[i], u.data(), 0, u.size());
    gate_bytes.push_back(g);
    up_bytes.push_back(u);
  }
  ggml_tensor* packed[2] = {nullptr, nullptr};
  // The third member is the address of the slot that receives the packed tensor.
  const causal_lm::GateUpEntry entries[2] = {{gates[0], ups[0], &packed[0]}, {gates[1], ups[1], &packed[1]}};
  ASSERT_TRUE(causal_lm::pack_gate_up(cpu_, 8, 16, entries, packed_, "fam"));

  ASSERT_NE(packed_.buffer, nullptr);
  // The weights usage tells ggml's scheduler to prefer running an operation on the back end that
  // holds these tensors.
  EXPECT_EQ(ggml_backend_buffer_get_usage(packed_.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // 8 x 16 values of 4 bytes: confirms the first pair really is F32.
  ASSERT_EQ(gate_bytes[0].size(), 512u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(packed[i], nullptr);
    EXPECT_EQ(packed[i]->type, gates[i]->type);
    EXPECT_EQ(packed[i]->ne[0], 8);
    // The width stays 8 and the rows add up: 16 of the gate, then 16 of the up projection.
    EXPECT_EQ(packed[i]->ne[1], 32);
    std::vector<std::uint8_t> all(ggml_nbytes(packed[i]));
    ggml_backend_tensor_get(packed[i], all.data(), 0, all.size());
    std::vector<std::uint8_t> expected = gate_bytes[i];
    expected.insert(expected.end(), up_bytes[i].begin(), up_bytes[i].end());
    EXPECT_EQ(all, expected);
  }
  // Freeing must also clear the pointers, as the destructor frees the same record again.
  causal_lm::packed_free(packed_);
  EXPECT_EQ(packed_.ctx, nullptr);
  EXPECT_EQ(packed_.buffer, nullptr);
}

// Each case breaks one requirement and expects false together with one exact message.
TEST_F(PackGateUp, RefusedEntriesFailWithTheirMessage) {
  ggml_tensor* gate = tensor(GGML_TYPE_F32, 8, 16);
  ggml_tensor* up = tensor(GGML_TYPE_F32, 8, 16);
  // The F16 and Q8_0 tensors are 32 wide because a Q8_0 block holds 32 values and a row must be
  // made of whole blocks.
  ggml_tensor* half = tensor(GGML_TYPE_F16, 32, 4);
  ggml_tensor* q8 = tensor(GGML_TYPE_Q8_0, 32, 4);
  ggml_tensor* short_up = tensor(GGML_TYPE_F32, 8, 8);
  ggml_tensor* q8_up = tensor(GGML_TYPE_Q8_0, 32, 4);
  ggml_tensor* unallocated = nullptr;
  allocate();
  // This context is never given a buffer, so its tensor has a type and a shape but a null data
  // pointer.
  ggml_context* bare = ggml_init(ggml_init_params{2 * ggml_tensor_overhead(), nullptr, true});
  unallocated = ggml_new_tensor_2d(bare, GGML_TYPE_F32, 8, 16);

  ggml_tensor* slots[2] = {nullptr, nullptr};
  struct Case {
    const char* name;
    ggml_backend_t backend;
    std::int32_t hidden;
    std::int32_t intermediate;
    std::vector<causal_lm::GateUpEntry> entries;
    const char* message;
  };
  // The numbers in the messages follow from the inputs. Types 1 and 8 are ggml's F16 and Q8_0. A
  // Q8_0 row of 8 values is not a whole block of 32, so the packed tensor cannot be created. In
  // the size case the packed tensor needs 8 x 32 x 4 = 1024 bytes, while the sources supply 512
  // and 8 x 8 x 4 = 256.
  const Case cases[] = {
      {"empty list", cpu_, 8, 16, {}, "fam: pack_gate_up invalid args (hidden=8 intermediate=16 n=0)"},
      {"no back end",
       nullptr,
       8,
       16,
       {{gate, up, &slots[0]}},
       "fam: pack_gate_up invalid args (hidden=8 intermediate=16 n=1)"},
      {"zero intermediate width",
       cpu_,
       8,
       0,
       {{gate, up, &slots[0]}},
       "fam: pack_gate_up invalid args (hidden=8 intermediate=0 n=1)"},
      {"null up in the second entry",
       cpu_,
       8,
       16,
       {{gate, up, &slots[0]}, {gate, nullptr, &slots[1]}},
       "fam: pack_gate_up entry 1 has null member"},
      {"null destination", cpu_, 8, 16, {{gate, up, nullptr}}, "fam: pack_gate_up entry 0 has null member"},
      {"F16 gate with a Q8_0 up",
       cpu_,
       32,
       4,
       {{half, q8, &slots[0]}},
       "fam: pack_gate_up entry 0 gate/up type mismatch (1 vs 8)"},
      {"gate without data",
       cpu_,
       8,
       16,
       {{unallocated, up, &slots[0]}},
       "fam: pack_gate_up entry 0 has no tensor data"},
      {"rows that do not hold whole blocks",
       cpu_,
       8,
       4,
       {{q8, q8_up, &slots[0]}},
       "fam: pack_gate_up new_tensor_2d failed at 0"},
      {"up smaller than the packed half",
       cpu_,
       8,
       16,
       {{gate, short_up, &slots[0]}},
       "fam: pack_gate_up size mismatch (1024 vs 512 + 256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, freed after the refusal too, so nothing carries over to the next
    // one.
    causal_lm::PackedWeights packed;
    LogCapture log;
    EXPECT_FALSE(causal_lm::pack_gate_up(c.backend, c.hidden, c.intermediate, c.entries, packed, "fam"));
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.joined();
    // The refusal stops at the first problem and does not log a second error.
    EXPECT_EQ(log.lines().size(), 1u) << log.joined();
    causal_lm::packed_free(packed);
  }
  ggml_free(bare);
}

}  // namespace

}  // namespace transcribe
