// The two key readers on small files: what each type of stored key gives.
#include "speech-engine/blocks/moonshine/kv_keys.h"

#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace transcribe::moonshine {
namespace {

using testing::GgufBuilder;
using testing::LogCapture;

// Shared by the stored files and the lookups, and repeated literally in the expected messages.
constexpr char kKey[] = "stt.moonshine.k";

// One small file and what reading the key from it must give.
struct OptCase {
  const char* name;
  std::function<void(GgufBuilder&)> store;
  transcribe_status status;
  // Expected `out`: 7 is the default passed in, and -5 is the starting value, meaning a failed
  // read left it alone.
  std::int32_t value;
};

TEST(MoonshineKvKeys, OptionalUnsignedKey) {
  const OptCase cases[] = {
      {"absent", [](GgufBuilder&) {}, TRANSCRIBE_OK, 7},
      {"unsigned", [](GgufBuilder& b) { b.u32(kKey, 12); }, TRANSCRIBE_OK, 12},
      // A value the signed field cannot hold is refused, not wrapped negative.
      {"above the signed range", [](GgufBuilder& b) { b.u32(kKey, 0x80000000u); }, TRANSCRIBE_ERR_GGUF_LOAD, -5},
      {"signed", [](GgufBuilder& b) { b.i32(kKey, 12); }, TRANSCRIBE_ERR_GGUF_LOAD, -5},
      {"float", [](GgufBuilder& b) { b.f32(kKey, 1.0f); }, TRANSCRIBE_ERR_GGUF_LOAD, -5},
  };
  for (const OptCase& c : cases) {
    GgufBuilder file;
    c.store(file);
    LogCapture log;
    // Differs from both the default 7 and the stored 12, so an unwanted write is visible.
    std::int32_t out = -5;
    EXPECT_EQ(kv_opt_u32(file.get(), kKey, "moonshine", 7, out), c.status) << c.name;
    EXPECT_EQ(out, c.value) << c.name;
    if (c.status != TRANSCRIBE_OK) {
      // The names are compared as strings because == on two char pointers would compare addresses.
      // The range refusal has its own wording, with the key in quotes and both numbers.
      const char* message = std::string(c.name) == "above the signed range"
                                ? "moonshine: KV \"stt.moonshine.k\" value 2147483648 exceeds 2147483647"
                                : "moonshine: KV stt.moonshine.k has wrong type";
      EXPECT_TRUE(log.has(3, message)) << c.name << log.joined();
    }
  }
}

// Like OptCase, but `store` takes the raw context because arrays are written with gguf's own
// calls.
struct ArrayCase {
  const char* name;
  std::function<void(gguf_context*)> store;
  transcribe_status status;
  std::vector<std::int32_t> value;
  // Null for the successful cases, where the log is not checked.
  const char* message;
};

TEST(MoonshineKvKeys, RequiredIntegerArray) {
  // Two lambdas capture these arrays by reference and run later in the loop, so they must live as
  // long as the table. The second element, 0xFFFFFFFF, reads back as -1.
  const std::uint32_t big[] = {3, 0xFFFFFFFFu};
  const float floats[] = {1.0f, 2.0f};
  const ArrayCase cases[] = {
      {"int32",
       [](gguf_context* g) {
         // A local array is enough, since gguf copies the data while setting the key.
         const std::int32_t v[] = {5, -1, 9};
         gguf_set_arr_data(g, kKey, GGUF_TYPE_INT32, v, 3);
       },
       TRANSCRIBE_OK,
       {5, -1, 9},
       nullptr},
      {"uint32 bit for bit",
       [&](gguf_context* g) { gguf_set_arr_data(g, kKey, GGUF_TYPE_UINT32, big, 2); },
       TRANSCRIBE_OK,
       {3, -1},
       nullptr},
      {"empty",
       [](gguf_context* g) { gguf_set_arr_data(g, kKey, GGUF_TYPE_INT32, nullptr, 0); },
       TRANSCRIBE_OK,
       {},
       nullptr},
      {"missing",
       [](gguf_context*) {},
       TRANSCRIBE_ERR_GGUF_LOAD,
       {4},
       "moonshine: missing required KV stt.moonshine.k"},
      {"scalar",
       [](gguf_context* g) { gguf_set_val_u32(g, kKey, 3); },
       TRANSCRIBE_ERR_GGUF_LOAD,
       {4},
       "moonshine: KV stt.moonshine.k is not an array"},
      {"float elements",
       [&](gguf_context* g) { gguf_set_arr_data(g, kKey, GGUF_TYPE_FLOAT32, floats, 2); },
       TRANSCRIBE_ERR_GGUF_LOAD,
       {4},
       "moonshine: KV stt.moonshine.k array element type is not u32/i32 (got 6)"},
  };
  for (const ArrayCase& c : cases) {
    GgufBuilder file;
    c.store(file.get());
    LogCapture log;
    // The starting {4} tells the outcomes apart: failures must keep it, and success must replace
    // it, even with an empty array.
    std::vector<std::int32_t> out{4};
    EXPECT_EQ(kv_req_int_array(file.get(), kKey, "moonshine", out), c.status) << c.name;
    EXPECT_EQ(out, c.value) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(3, c.message)) << c.name << log.joined();
    }
  }
  // A null context has no file to build, so it stands outside the table; it answers a different
  // status from a missing key.
  std::vector<std::int32_t> out;
  EXPECT_EQ(kv_req_int_array(nullptr, kKey, "moonshine", out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe::moonshine
