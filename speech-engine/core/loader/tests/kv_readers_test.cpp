// The typed GGUF key readers and the checked tensor lookup, on in-memory contexts.
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::GgufBuilder;
using transcribe::testing::LogCapture;

// GoogleTest builds a new fixture for each test, so both tests start from the same keys and an
// empty capture of their own.
class KvReaders : public ::testing::Test {
 protected:
  KvReaders() {
    // One key for each type the rows need, plus empty arrays. "big" is above INT32_MAX
    // (2147483647) and would turn into -1294967296 if forced into a signed field.
    file_.str("s", "text")
        .u32("u", 7)
        .i32("i", -3)
        .u32("big", 3000000000u)
        .f32("f", 0.5f)
        .boolean("b", true)
        .u8("byte", 1)
        .strings("list", {"a", "b"})
        .strings("empty_list", {})
        .i32s("ints", {4, 5, 6})
        .i32s("no_ints", {});
  }
  const gguf_context* ctx() { return file_.get(); }
  GgufBuilder file_;
  LogCapture log_;
};

TEST_F(KvReaders, TriStateReaders) {
  struct Case {
    const char* name;
    std::function<int(const gguf_context*, std::string&)> read;  // describes what it read
    int expected;
    std::string value;
  };
  // Each helper binds a key and returns a reader that turns its result into text, so one table can
  // cover six value types. The out value starts at a marker, which shows up in the text if the
  // reader left it alone.
  auto str = [](const char* key) {
    return [key](const gguf_context* g, std::string& seen) {
      std::string v = "untouched";
      int r = transcribe_kv_try_str(g, key, v);
      seen = v;
      return r;
    };
  };
  // 99 is not stored under any scalar key, so seeing it means nothing was written.
  auto u32 = [](const char* key) {
    return [key](const gguf_context* g, std::string& seen) {
      std::uint32_t v = 99;
      int r = transcribe_kv_try_u32(g, key, v);
      seen = std::to_string(v);
      return r;
    };
  };
  auto any_int = [](const char* key) {
    return [key](const gguf_context* g, std::string& seen) {
      std::int32_t v = 99;
      int r = transcribe_kv_try_int(g, key, v);
      seen = std::to_string(v);
      return r;
    };
  };
  auto f32 = [](const char* key) {
    return [key](const gguf_context* g, std::string& seen) {
      float v = 99;
      int r = transcribe_kv_try_f32(g, key, v);
      seen = std::to_string(v);
      return r;
    };
  };
  auto ints = [](const char* key) {
    return [key](const gguf_context* g, std::string& seen) {
      // Seeded with one element so that an empty array that was read, giving "", differs from an
      // untouched vector, giving "99,".
      std::vector<std::int32_t> v{99};
      int r = transcribe_kv_try_i32_array(g, key, v);
      for (auto x : v) seen += std::to_string(x) + ",";
      return r;
    };
  };
  auto strs = [](const char* key) {
    return [key](const gguf_context* g, std::string& seen) {
      // The old element also shows that a successful read replaces the contents instead of
      // appending to them.
      std::vector<std::string> v{"old"};
      int r = transcribe_kv_read_str_array(g, key, v);
      for (auto& x : v) seen += x + ",";
      return r;
    };
  };
  // The expected numbers are the KvResult values: 0 absent, 1 read, 2 wrong type. Rows with 0 or 2
  // must show the marker again, which checks that the out value changes only on success.
  const Case cases[] = {
      {"str read", str("s"), 1, "text"},
      {"str absent", str("nothing"), 0, "untouched"},
      {"str wrong type", str("u"), 2, "untouched"},
      {"u32 read", u32("u"), 1, "7"},
      {"u32 rejects INT32", u32("i"), 2, "99"},
      {"int takes INT32", any_int("i"), 1, "-3"},
      {"int takes UINT32", any_int("u"), 1, "7"},
      {"int refuses UINT32 beyond INT32", any_int("big"), 2, "99"},
      {"int rejects FLOAT32", any_int("f"), 2, "99"},
      {"f32 read", f32("f"), 1, std::to_string(0.5f)},
      {"f32 rejects UINT32", f32("u"), 2, std::to_string(99.0f)},
      {"i32 array", ints("ints"), 1, "4,5,6,"},
      {"empty i32 array", ints("no_ints"), 1, ""},
      {"i32 array of strings", ints("list"), 2, "99,"},
      {"i32 array from scalar", ints("i"), 2, "99,"},
      {"string array", strs("list"), 1, "a,b,"},
      {"empty string array", strs("empty_list"), 1, ""},
      {"string array of ints", strs("ints"), 2, "old,"},
      {"string array absent", strs("nothing"), 0, "old,"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, because the array readers append to it.
    std::string seen;
    EXPECT_EQ(c.read(ctx(), seen), c.expected) << c.name;
    EXPECT_EQ(seen, c.value) << c.name;
  }
  std::string out;
  // A null context counts as one without the key.
  EXPECT_EQ(transcribe_kv_try_str(nullptr, "s", out), TRANSCRIBE_KV_ABSENT);
  // Checked once after all rows, since none of these readers may log, not even for a wrong type.
  EXPECT_TRUE(log_.lines().empty()) << log_.joined();
}

TEST_F(KvReaders, StatusReadersLogTheirMessage) {
  // The rows write the status as a number: 0 is TRANSCRIBE_OK and 4 is TRANSCRIBE_ERR_GGUF_LOAD. A
  // null message means that nothing may be logged.
  struct Case {
    const char* name;
    std::function<transcribe_status(const gguf_context*)> read;
    transcribe_status expected;
    const char* message;
  };
  const Case cases[] = {
      {"opt bool absent gives default",
       [](const gguf_context* g) {
         // Starts opposite to the default of true, so the row passes only if the default was
         // really written.
         bool v = false;
         transcribe_status s = transcribe_kv_opt_bool(g, "nothing", "fam", true, v);
         // -1 is no row's expected status, so a wrong out value fails the row even when the status
         // was right. Later rows use the same device.
         return v ? s : -1;
       },
       0, nullptr},
      {"opt bool wrong type",
       [](const gguf_context* g) {
         // The key holds a UINT8 of 1, which must not pass for a bool.
         bool v = false;
         return transcribe_kv_opt_bool(g, "byte", "fam", true, v);
       },
       4, "fam: optional KV \"byte\" has wrong type"},
      {"opt i32 rejects UINT32",
       [](const gguf_context* g) {
         // Stricter than transcribe_kv_try_int, which accepts this same UINT32 key.
         std::int32_t v = 0;
         return transcribe_kv_opt_i32(g, "u", "fam", 1, v);
       },
       4, "fam: optional KV \"u\" has wrong type"},
      {"opt i32 read",
       [](const gguf_context* g) {
         // -3 differs from both the starting 0 and the default 1, so it can only come from the
         // file.
         std::int32_t v = 0;
         transcribe_status s = transcribe_kv_opt_i32(g, "i", "fam", 1, v);
         return v == -3 ? s : -1;
       },
       0, nullptr},
      {"opt f32 absent gives default",
       [](const gguf_context* g) {
         float v = 0;
         transcribe_status s = transcribe_kv_opt_f32(g, "nothing", "fam", 2.5f, v);
         return v == 2.5f ? s : -1;
       },
       0, nullptr},
      {"opt f32 read",
       [](const gguf_context* g) {
         // 0.5 and 2.5 have exact binary forms, so comparing with == is sound here.
         float v = 0;
         transcribe_status s = transcribe_kv_opt_f32(g, "f", "fam", 2.5f, v);
         return v == 0.5f ? s : -1;
       },
       0, nullptr},
      {"opt f32 wrong type keeps the value",
       [](const gguf_context* g) {
         // 7 is neither the default nor a stored value; keeping it shows that a wrong type does
         // not fall back to the default.
         float v = 7.0f;
         transcribe_status s = transcribe_kv_opt_f32(g, "i", "fam", 2.5f, v);
         return v == 7.0f ? s : -1;
       },
       4, "fam: KV i has wrong type"},
      {"opt str wrong type",
       [](const gguf_context* g) {
         // The key exists but holds an array of strings, which does not count as a string.
         std::string v;
         return transcribe_kv_opt_str(g, "list", "fam", "d", v);
       },
       4, "fam: optional KV \"list\" has wrong type"},
      {"req u32 missing",
       [](const gguf_context* g) {
         // The fixture has no such key, so this is the missing half of the shared message.
         std::uint32_t v = 0;
         return transcribe_kv_req_u32(g, "n_layers", "fam", v);
       },
       4, "fam: required KV \"n_layers\" missing or wrong type"},
      {"req u32 of INT32",
       [](const gguf_context* g) {
         // The wrong-type half: an INT32 is not converted, and the text is the same as for a
         // missing key.
         std::uint32_t v = 0;
         return transcribe_kv_req_u32(g, "i", "fam", v);
       },
       4, "fam: required KV \"i\" missing or wrong type"},
      {"req f32 read",
       [](const gguf_context* g) {
         float v = 0;
         transcribe_status s = transcribe_kv_req_f32(g, "f", "fam", v);
         return v == 0.5f ? s : -1;
       },
       0, nullptr},
      {"req u32 into a signed field",
       [](const gguf_context* g) {
         // Covers both steps in a row: the UINT32 read, then the range check into the signed
         // field.
         std::int32_t v = 0;
         transcribe_status s = transcribe_kv_req_u32_i32(g, "u", "fam", v);
         return v == 7 ? s : -1;
       },
       0, nullptr},
      {"req u32 into a signed field refuses a value that would wrap negative",
       [](const gguf_context* g) {
         // The 5 must survive, which shows that the range is checked before anything is stored.
         std::int32_t v = 5;
         transcribe_status s = transcribe_kv_req_u32_i32(g, "big", "fam", v);
         return v == 5 ? s : -1;
       },
       4, "fam: KV \"big\" value 3000000000 exceeds 2147483647"},
      {"req u32 into a signed field missing",
       [](const gguf_context* g) {
         // Fails in the read step, so the message is the one for a missing key and not the one for
         // the range.
         std::int32_t v = 0;
         return transcribe_kv_req_u32_i32(g, "n_layers", "fam", v);
       },
       4, "fam: required KV \"n_layers\" missing or wrong type"},
      {"held u32 at the signed limit",
       [](const gguf_context*) {
         // INT32_MAX itself is the last value that fits.
         std::int32_t v = 0;
         transcribe_status s = transcribe_kv_hold_u32("fam", "k", 2147483647u, v);
         return v == 2147483647 ? s : -1;
       },
       0, nullptr},
      {"held u32 one above the signed limit",
       [](const gguf_context*) {
         // 2147483648 is the first value that no longer fits in 32 signed bits.
         std::int32_t v = 0;
         return transcribe_kv_hold_u32("fam", "k", 2147483648u, v);
       },
       4, "fam: KV \"k\" value 2147483648 exceeds 2147483647"},
      {"value at its minimum", [](const gguf_context*) { return transcribe_kv_at_least("fam", "k", 257, 257); }, 0,
       nullptr},
      {"value below its minimum", [](const gguf_context*) { return transcribe_kv_at_least("fam", "k", 256, 257); }, 4,
       "fam: KV \"k\" value 256 is below 257, the least a run can work with"},
      {"token ids inside the vocabulary, an optional one absent",
       [](const gguf_context*) {
         // With ten tokens the legal ids are 0 to 9, and both ends are used here. The third entry
         // is marked optional, which is what lets its -1 through.
         return transcribe_check_token_ids("fam", 10, {{"eos", 9}, {"bos", 0}, {"lang", -1, true}});
       },
       0, nullptr},
      {"token id at the vocabulary size",
       [](const gguf_context*) {
         // The upper bound is exclusive, so 10 is the first id refused. The valid bos comes first
         // to show that the message names the offending entry.
         return transcribe_check_token_ids("fam", 10, {{"bos", 0}, {"eos", 10}});
       },
       4, "fam: token id eos (10) outside the vocabulary [0, 10)"},
      {"a required id may not be absent",
       [](const gguf_context*) {
         // The optional flag defaults to false, so -1 is judged as an ordinary id and falls below
         // 0.
         return transcribe_check_token_ids("fam", 10, {{"eos", -1}});
       },
       4, "fam: token id eos (-1) outside the vocabulary [0, 10)"},
      {"req str of bool",
       [](const gguf_context* g) {
         std::string v;
         return transcribe_kv_req_str(g, "b", "fam", v);
       },
       4, "fam: required KV \"b\" missing or wrong type"},
  };
  for (const Case& c : cases) {
    // The capture is shared by all rows, so it must be emptied for the line count below to belong
    // to this row.
    log_.clear();
    EXPECT_EQ(c.read(ctx()), c.expected) << c.name;
    if (c.message == nullptr) {
      EXPECT_TRUE(log_.lines().empty()) << c.name << "\n" << log_.joined();
    } else {
      // ASSERT rather than EXPECT, because the next checks index lines()[0] and must not run on an
      // empty capture.
      ASSERT_EQ(log_.lines().size(), 1u) << c.name;
      EXPECT_EQ(log_.lines()[0].level, TRANSCRIBE_LOG_ERROR) << c.name;
      EXPECT_EQ(log_.lines()[0].text, c.message) << c.name;
    }
  }
}

// Runs the checked lookup over three small tensors, one row for each way it can refuse, and then
// tests the length limit of the allowed-type list.
TEST(TensorCheck, RefusesEveryMismatchWithItsMessage) {
  // The last field, no_alloc, is true: the lookup reads only names, types and sizes, so the
  // tensors get no data. Room for 16 headers is more than the three below need.
  ggml_context* ctx = ggml_init(ggml_init_params{16 * ggml_tensor_overhead(), nullptr, true});
  ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 512), "bias");
  // ne[0] is 512 and ne[1] is 2, innermost first, which is the order the expected sizes below
  // follow.
  ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 2), "wide");
  ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 8), "half");
  struct Case {
    const char* name;
    const char* tensor;
    std::vector<ggml_type> allowed;
    std::vector<std::int64_t> ne;
    const char* message;  // null: found
  };
  // Apart from its refusal, each row is valid, so the message pins down which check fired. The row
  // naming {512, 1, 1, 1} passes because ggml fills unused dimensions with 1.
  const Case cases[] = {
      {"exact 1-d", "bias", {GGML_TYPE_F32}, {512}, nullptr},
      {"trailing ones may be named", "bias", {GGML_TYPE_F32}, {512, 1, 1, 1}, nullptr},
      {"rank too high",
       "wide",
       {GGML_TYPE_F32},
       {512},
       "enc: tensor \"wide\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"shape", "wide", {GGML_TYPE_F32}, {256, 2}, "enc: tensor \"wide\" shape mismatch: expected ne[0]=256, got 512"},
      {"five sizes", "bias", {GGML_TYPE_F32}, {512, 1, 1, 1, 1}, "enc: bad expected_ne size 5 for \"bias\""},
      {"no sizes", "bias", {GGML_TYPE_F32}, {}, "enc: bad expected_ne size 0 for \"bias\""},
      {"type",
       "half",
       {GGML_TYPE_F32, GGML_TYPE_Q8_0},
       {64, 8},
       "enc: tensor \"half\" type mismatch: expected one of {f32,q8_0}, got f16"},
      {"allowed second type", "half", {GGML_TYPE_F32, GGML_TYPE_F16}, {64, 8}, nullptr},
      {"missing", "gone", {GGML_TYPE_F32}, {1}, "enc: missing tensor \"gone\""},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so each row counts only its own messages.
    LogCapture log;
    ggml_tensor* found = transcribe_get_tensor_checked(ctx, c.tensor, c.allowed, c.ne, "enc");
    if (c.message == nullptr) {
      EXPECT_NE(found, nullptr) << c.name;
      EXPECT_TRUE(log.lines().empty()) << c.name;
    } else {
      EXPECT_EQ(found, nullptr) << c.name;
      ASSERT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_EQ(log.lines()[0].text, c.message) << c.name;
    }
  }

  // The allowed list stops before an entry that would not fit in 191 characters.
  std::vector<ggml_type> many(60, GGML_TYPE_Q4_0);
  LogCapture log;
  // "bias" is F32 and the list repeats Q4_0 sixty times, so the type check fails and has to print
  // a list too long to fit.
  EXPECT_EQ(transcribe_get_tensor_checked(ctx, "bias", many, std::vector<std::int64_t>{512}, "enc"), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string& text = log.lines()[0].text;
  // Cuts out the text between the braces, leaving both braces out.
  const std::string list = text.substr(text.find('{') + 1, text.find('}') - text.find('{') - 1);
  // 38 names of four letters and 37 commas make 189 characters. One more entry would bring the
  // list to 194, past the limit.
  EXPECT_EQ(list.size(), 38u * 5 - 1) << list;  // 38 entries of "q4_0," fit, the 39th would not
  // Releases the context together with the three tensors made in it.
  ggml_free(ctx);
}

}  // namespace

}  // namespace transcribe
