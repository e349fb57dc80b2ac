// Debug tensor dumps into a temporary TRANSCRIBE_DUMP_DIR.
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::read_bytes;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Runs a test with dumping switched on into a fresh temporary directory. The constructor is itself
// a check: it fails the test unless init returns true and prints exactly one announcement line
// naming the directory.
class TensorDump : public ::testing::Test {
 protected:
  TensorDump() {
    // The dump state reads the variable once, so a result cached by an earlier test has to be
    // dropped before the variable is set and init runs.
    transcribe::detail::reset_dump_state_for_testing();
    env_.set("TRANSCRIBE_DUMP_DIR", dir_.path().string());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(transcribe_dump_init());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "transcribe-debug: dumping tensors to " + dir_.path().string() + "\n");
  }
  ~TensorDump() override { transcribe::detail::reset_dump_state_for_testing(); }

  // Names in the dump directory itself, without descending into subdirectories. They are sorted
  // because directory_iterator gives no fixed order and the tests compare whole lists.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are built before the constructor body uses them. env_ is declared second and therefore
  // destroyed first, while the directory its variable names still exists.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(TensorDump, HostDumpWritesTheFloatsAndTheSidecar) {
  // The values add up to 12, so the sidecar must show mean 12 / 6 = 2, with -2 and 5 as the
  // extremes.
  const float data[6] = {1.5f, -2.0f, 3.0f, 4.0f, 5.0f, 0.5f};
  const std::int64_t shape[2] = {2, 3};
  // The pushed prefix and the stage argument are separate things: "enc_" becomes part of the file
  // name, while "encoder" only fills the "stage" key.
  transcribe_dump_push_stage("enc_");
  dump_host_f32("mel", data, 6, shape, 2, "encoder");
  transcribe_dump_pop_stage();
  // Dumped after the pop, so the prefix must be gone; the null stage must leave the key out of the
  // sidecar altogether.
  dump_host_f32("plain", data, 6, shape, 2, nullptr);

  EXPECT_EQ(files(), (std::vector<std::string>{"enc_mel.f32", "enc_mel.json", "plain.f32", "plain.json"}));
  const std::string raw = read_bytes(dir_.file("enc_mel.f32"));
  // A fatal assertion, because the memcmp below would read past the end of a shorter file.
  ASSERT_EQ(raw.size(), sizeof data);
  EXPECT_EQ(std::memcmp(raw.data(), data, sizeof data), 0);
  EXPECT_EQ(read_bytes(dir_.file("enc_mel.json")),
            "{\n"
            "  \"name\": \"enc_mel\",\n"
            "  \"stage\": \"encoder\",\n"
            "  \"shape\": [2, 3],\n"
            "  \"dtype\": \"f32\",\n"
            "  \"layout\": \"row-major\",\n"
            "  \"min\": -2,\n"
            "  \"max\": 5,\n"
            "  \"mean\": 2,\n"
            "  \"source\": { \"kind\": \"cpp\" }\n"
            "}\n");
  EXPECT_EQ(read_bytes(dir_.file("plain.json")).find("\"stage\""), std::string::npos);
}

// Feeds one bad argument at a time to dump_host_f32 and expects one exact message on stderr and no
// file, not even one half of the .f32 and .json pair.
TEST_F(TensorDump, RefusedDumpsWriteNothingAndSaySo) {
  const float data[6] = {};
  const std::int64_t good[2] = {2, 3};
  // The first size is valid, so the message has to point at index 1 as the culprit.
  const std::int64_t zero[2] = {2, 0};
  struct Case {
    const char* name;
    const char* dump_name;
    const float* data;
    std::int64_t n;
    const std::int64_t* shape;
    int n_dims;
    const char* stage_prefix;
    std::string message;
  };
  const Case cases[] = {
      {"slash", "../escape", data, 6, good, 2, nullptr, "dump_host_f32: rejecting unsafe name \"../escape\""},
      {"backslash", "a\\b", data, 6, good, 2, nullptr, "dump_host_f32: rejecting unsafe name \"a\\b\""},
      {"control character", "a\nb", data, 6, good, 2, nullptr, "dump_host_f32: rejecting unsafe name \"a\nb\""},
      {"empty name", "", data, 6, good, 2, nullptr, "dump_host_f32: rejecting unsafe name \"\""},
      {"null name", nullptr, data, 6, good, 2, nullptr, "dump_host_f32: rejecting unsafe name \"(null)\""},
      {"unsafe stage prefix", "mel", data, 6, good, 2, "../../", "dump_host_f32: rejecting unsafe name \"../../mel\""},
      {"null data", "x", nullptr, 6, good, 2, nullptr, "dump_host_f32(\"x\"): null data or zero elements"},
      {"no elements", "x", data, 0, good, 2, nullptr, "dump_host_f32(\"x\"): null data or zero elements"},
      {"no shape", "x", data, 6, nullptr, 2, nullptr, "dump_host_f32(\"x\"): missing shape"},
      {"no dims", "x", data, 6, good, 0, nullptr, "dump_host_f32(\"x\"): missing shape"},
      {"zero size", "x", data, 6, zero, 2, nullptr, "dump_host_f32(\"x\"): non-positive shape[1]=0"},
      {"product mismatch", "x", data, 5, good, 2, nullptr, "dump_host_f32(\"x\"): shape product 6 != n_elem 5"},
  };
  for (const Case& c : cases) {
    // Here "mel" is harmless by itself; the refusal must come from checking the joined name
    // "../../mel".
    if (c.stage_prefix != nullptr) transcribe_dump_push_stage(c.stage_prefix);
    ::testing::internal::CaptureStderr();
    dump_host_f32(c.dump_name, c.data, c.n, c.shape, c.n_dims, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "transcribe-debug: " + c.message + "\n") << c.name;
    if (c.stage_prefix != nullptr) transcribe_dump_pop_stage();
    // Checked after every case, so a stray file is reported under the case that wrote it first.
    EXPECT_TRUE(files().empty()) << c.name;
  }
  // files() sees only the dump directory, whereas "../escape" would have landed in its parent.
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "escape.f32"));
}

// JSON has no literal for NaN or infinity, so such a statistic must be written as null while
// finite ones in the same sidecar stay numbers.
TEST_F(TensorDump, NonFiniteStatisticsAreNull) {
  const float with_nan[3] = {1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
  const float with_inf[2] = {1.0f, std::numeric_limits<float>::infinity()};
  const std::int64_t three[1] = {3};
  const std::int64_t two[1] = {2};
  dump_host_f32("nan", with_nan, 3, three, 1, nullptr);
  dump_host_f32("inf", with_inf, 2, two, 1, nullptr);
  const std::string nan_json = read_bytes(dir_.file("nan.json"));
  EXPECT_NE(nan_json.find("\"mean\": null"), std::string::npos) << nan_json;
  const std::string inf_json = read_bytes(dir_.file("inf.json"));
  EXPECT_NE(inf_json.find("\"max\": null"), std::string::npos) << inf_json;
  // The trailing comma pins the whole number: without it, 10 or 1.5 would match as well.
  EXPECT_NE(inf_json.find("\"min\": 1,"), std::string::npos) << inf_json;
}

TEST_F(TensorDump, TensorDumpReadsBackFromTheBackend) {
  // The last argument is no_alloc: the context holds only tensor metadata, hence a size counted in
  // overheads, and the data comes from the backend buffer below.
  ggml_context* ctx = ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true});
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);  // innermost 3: shape [2, 3]
  ggml_tensor* half = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
  ggml_tensor* unplaced = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  // Places all the tensors created so far in ctx, so they have to exist before this call, and t
  // can be filled only after it.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  const float values[6] = {0, 1, 2, 3, 4, 5};
  ggml_backend_tensor_set(t, values, 0, sizeof values);
  // Allocate everything but "unplaced" by allocating before creating it is not possible here,
  // so detach it to stand for a tensor without storage.
  unplaced->data = nullptr;
  // Both fields are cleared so that neither one still suggests storage; the memory itself stays
  // owned by buffer.
  unplaced->buffer = nullptr;

  transcribe_dump_push_stage("dec_");
  dump_tensor("logits", t, "decoder");
  transcribe_dump_pop_stage();
  EXPECT_EQ(files(), (std::vector<std::string>{"dec_logits.f32", "dec_logits.json"}));
  const std::string json = read_bytes(dir_.file("dec_logits.json"));
  // Unlike the host dump, whose sidecar says "enc_mel", a tensor dump puts the prefix in the file
  // name and keeps the bare name in the JSON.
  EXPECT_NE(json.find("\"name\": \"logits\",\n"), std::string::npos) << json;
  EXPECT_NE(json.find("\"shape\": [2, 3],\n"), std::string::npos) << json;
  // 0 to 5 add up to 15, and 15 / 6 = 2.5.
  EXPECT_NE(json.find("\"mean\": 2.5,\n"), std::string::npos) << json;
  const std::string raw = read_bytes(dir_.file("dec_logits.f32"));
  ASSERT_EQ(raw.size(), sizeof values);
  EXPECT_EQ(std::memcmp(raw.data(), values, sizeof values), 0);

  struct Case {
    const char* name;
    const char* dump_name;
    const ggml_tensor* tensor;
    const char* message;
  };
  const Case cases[] = {
      {"null tensor", "t", nullptr, "dump_tensor(\"t\"): null tensor"},
      {"unsafe name", "a/b", t, "dump_tensor: rejecting unsafe name \"a/b\""},
      {"not F32", "h", half, "dump_tensor(\"h\"): only fp32 supported, got f16"},
      {"no storage", "u", unplaced, "dump_tensor(\"u\"): tensor has no data"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    dump_tensor(c.dump_name, c.tensor, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("transcribe-debug: ") + c.message + "\n") << c.name;
  }
  // Still the pair from the successful dump, so the refused ones added nothing.
  EXPECT_EQ(files().size(), 2u);

  // keep_output marks the tensor only while dumping is on.
  transcribe_dump_keep_output(t);
  EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_OUTPUT);
  // The buffer goes before the backend that made it; freeing ctx then releases just the metadata.
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

// Uses no fixture, since that would turn dumping on. An empty variable counts as off, and calls
// made in that state must print nothing.
TEST(TensorDumpOff, EmptyDirectoryKeepsDumpingOffSilently) {
  TempDir dir;
  transcribe::detail::reset_dump_state_for_testing();
  ScopedEnv env;
  env.set("TRANSCRIBE_DUMP_DIR", "");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(transcribe_dump_init());
  EXPECT_FALSE(transcribe_dump_enabled());
  // Valid arguments, so a refusal message cannot be mistaken for the silence being tested.
  const float data[1] = {1};
  const std::int64_t shape[1] = {1};
  dump_host_f32("x", data, 1, shape, 1, nullptr);
  transcribe_dump_push_stage("s");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The state is read once: setting the variable later changes nothing.
  env.set("TRANSCRIBE_DUMP_DIR", dir.path().string());
  EXPECT_FALSE(transcribe_dump_init());
  // Drops the cached "off" state so that the next test reads the environment afresh.
  transcribe::detail::reset_dump_state_for_testing();
}

// ne lists the innermost size first and the shape reverses it. Only outer ones are dropped: {512,
// 1, 7, 1} loses its last 1 but keeps the inner one, giving {7, 1, 512}, and all ones still leave
// {1}.
TEST(TensorShape, OutermostFirstWithoutOuterOnes) {
  ggml_context* ctx = ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true});
  struct Case {
    std::int64_t ne[4];
    std::vector<std::int64_t> shape;
  };
  const Case cases[] = {
      {{512, 100, 1, 1}, {100, 512}}, {{512, 1, 7, 1}, {7, 1, 512}}, {{5, 1, 1, 1}, {5}}, {{1, 1, 1, 1}, {1}},
      {{2, 3, 4, 5}, {5, 4, 3, 2}},
  };
  for (const Case& c : cases) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
    EXPECT_EQ(transcribe_tensor_shape(t), c.shape) << c.ne[0] << "," << c.ne[1] << "," << c.ne[2];
  }
  ggml_free(ctx);
}

}  // namespace

}  // namespace transcribe
