// Loading model files: a table of tiny GGUF files through transcribe_model_load_file, the
// legacy-magic dispatch, the registry, and the metadata and weights a load hands on.
#include "speech-engine/include/transcribe.h"

#include "speech-engine/core/loader/load_file.h"
#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/stub/stub_family.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::GgufBuilder;
using transcribe::testing::LogCapture;
using transcribe::testing::read_bytes;
using transcribe::testing::stub_script;
using transcribe::testing::StubScope;
using transcribe::testing::TempDir;
using transcribe::testing::write_bytes;

// GoogleTest builds a new fixture object for each TEST_F, so the three members are constructed
// afresh per test. A loop over cases inside one test shares them, which is why those loops call
// log_.clear() at the start of a round.
class LoadFile : public ::testing::Test {
 protected:
  // Loads on the CPU so the tests do not depend on the devices of the machine.
  transcribe_status load(const std::string& path, transcribe_model** out) {
    // The init call has to come before the backend is set: params starts uninitialised, and a load
    // refuses a size field that is too small, as ParameterChecksComeFirst shows with 15.
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_CPU;
    return transcribe_model_load_file(path.c_str(), &params, out);
  }

  StubScope stub_;
  LogCapture log_;
  TempDir dir_;
};

// Writes one small file per row and compares the status, the out pointer and the error lines. By
// the rows, 4 answers a missing or wrongly typed key, 5 a name that matches no architecture, 2 a
// row without a family and 0 a good file. The message is null in each row, so a refused file must
// leave no error line either.
TEST_F(LoadFile, GgufFileTable) {
  struct Case {
    const char* name;
    // Only adds keys to an empty builder; the loop writes the file, so a row needs no path.
    std::function<void(GgufBuilder&)> build;
    transcribe_status expected;
    const char* message;  // the one error line expected, or null for none
  };
  // Rows that test another key also set the architecture to "stub". Without it the load would
  // answer 4 for the missing architecture, and the row would pass without its own key being looked
  // at.
  const Case cases[] = {
      {"architecture missing", [](GgufBuilder& g) { g.str("stt.variant", "v1"); }, 4, nullptr},
      {"architecture of type INT32", [](GgufBuilder& g) { g.i32("general.architecture", 7); }, 4, nullptr},
      {"architecture unknown", [](GgufBuilder& g) { g.str("general.architecture", "nope"); }, 5, nullptr},
      {"architecture differs in case", [](GgufBuilder& g) { g.str("general.architecture", "Stub"); }, 5, nullptr},
      {"row without a family", [](GgufBuilder& g) { g.str("general.architecture", "stub_no_load"); }, 2, nullptr},
      {"variant of type UINT32", [](GgufBuilder& g) { g.str("general.architecture", "stub").u32("stt.variant", 3); }, 4,
       nullptr},
      {"translate of type UINT8",
       [](GgufBuilder& g) { g.str("general.architecture", "stub").u8("stt.capability.translate", 1); }, 4, nullptr},
      {"lang_detect of type INT32",
       [](GgufBuilder& g) { g.str("general.architecture", "stub").i32("stt.capability.lang_detect", 1); }, 4, nullptr},
      {"streaming of type STRING",
       [](GgufBuilder& g) { g.str("general.architecture", "stub").str("stt.capability.streaming", "yes"); }, 4,
       nullptr},
      {"languages not an array",
       [](GgufBuilder& g) { g.str("general.architecture", "stub").str("general.languages", "en"); }, 4, nullptr},
      {"languages an array of INT32",
       [](GgufBuilder& g) {
         // The value is an array, as the key requires, and only its element type is wrong; the row
         // before covers a value that is no array at all.
         g.str("general.architecture", "stub").i32s("general.languages", {1, 2});
       },
       4, nullptr},
      {"target languages wrong type",
       [](GgufBuilder& g) { g.str("general.architecture", "stub").boolean("stt.translation.target_languages", true); },
       4, nullptr},
      {"pairs wrong type",
       [](GgufBuilder& g) { g.str("general.architecture", "stub").f32("stt.translation.pairs", 1.0f); }, 4, nullptr},
      {"good file", [](GgufBuilder& g) { g.str("general.architecture", "stub"); }, 0, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.file("case.gguf");
    GgufBuilder builder;
    c.build(builder);
    // A failed write has to end the test here, because the path is shared by the rows and the load
    // could otherwise read the file of the row before.
    ASSERT_TRUE(builder.write(path)) << c.name;
    log_.clear();
    stub_script().calls.clear();
    // A non-null marker that is never dereferenced. It proves that a refused load writes null
    // itself: were the pointer left alone, it would still be 0x1 and the null check below would
    // fail.
    transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(load(path, &model), c.expected) << c.name;
    // Compares two truth values, so it fails both for a model handed out with an error and for a
    // success without a model.
    EXPECT_EQ(model != nullptr, c.expected == TRANSCRIBE_OK) << c.name;
    std::vector<std::string> errors;
    for (const auto& line : log_.lines()) {
      if (line.level == TRANSCRIBE_LOG_ERROR) errors.push_back(line.text);
    }
    if (c.message == nullptr) {
      EXPECT_TRUE(errors.empty()) << c.name << "\n" << log_.joined();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.message}) << c.name;
    }
    transcribe_model_free(model);
  }
}

// Feeds broken contents derived from a good file or written by hand. The short-read message
// belongs to contents under the four bytes of the magic: "GGU" has three and gets it, while "GGUF"
// has four, passes that step and fails with the same status but without the message.
TEST_F(LoadFile, DamagedAndShortFiles) {
  const std::string good = dir_.file("good.gguf");
  ASSERT_TRUE(GgufBuilder().str("general.architecture", "stub").str("general.name", "x").write(good));
  const std::string bytes = read_bytes(good);
  struct Case {
    const char* name;
    std::string content;
    transcribe_status expected;
    bool short_read_message;
  };
  const Case cases[] = {
      {"empty file", "", 4, true},
      {"three bytes", "GGU", 4, true},
      {"magic only", "GGUF", 4, false},
      {"truncated in the middle", bytes.substr(0, bytes.size() / 2), 4, false},
      {"not a model", "hello world, this is text", 4, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.file("damaged.gguf");
    write_bytes(path, c.content);
    log_.clear();
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path, &model), c.expected) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
    // The result of has() is compared with the flag, so the rows marked false also prove that the
    // message is absent.
    EXPECT_EQ(log_.has(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: short read on file magic for " + path),
              c.short_read_message)
        << c.name << "\n"
        << log_.joined();
  }
  transcribe_model* model = nullptr;
  EXPECT_EQ(load(dir_.file("absent.gguf"), &model), TRANSCRIBE_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(load(dir_.path().string(), &model), TRANSCRIBE_ERR_GGUF_LOAD);  // a folder is no model
  EXPECT_EQ(model, nullptr);
}

// Stands in for a legacy importer. It records the path and the requested backend, then answers a
// status different from the refusal given without an importer, so the test can tell that the
// importer's own answer came back through the load.
transcribe_status fake_legacy_import(const char* path, const transcribe_model_params& params, transcribe_model** out) {
  stub_script().calls.push_back(std::string("legacy ") + path + " backend " + std::to_string(params.backend));
  *out = nullptr;
  return TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
}

TEST_F(LoadFile, LegacyMagicGoesToTheLegacyImportWhateverFollows) {
  const std::string path = dir_.file("ggml-base.bin");
  // The text holds "GGUF" right after the first four bytes, so the test fails if the dispatch
  // searches for a magic instead of going by the start of the file.
  write_bytes(path, "lmggGGUF and anything else");  // "lmgg" is 6C 6D 67 67
  transcribe_model* model = nullptr;
  // Without an importer in the table the file is refused by name.
  EXPECT_EQ(load(path, &model), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(
      log_.has(TRANSCRIBE_LOG_ERROR,
               "transcribe_model_load_file: legacy whisper files are not supported by this build (" + path + ")"))
      << log_.joined();

  // The importer sits in the second row, behind a normal family, so it has to be found by its
  // load_legacy member and not by its place in the table.
  const ArchitectureEntry with_importer[] = {{.name = "stub", .load = &transcribe::testing::stub_load},
                                             {.name = "legacy", .load_legacy = &fake_legacy_import}};
  // The previous table is put back at the end because the new one is a local array that dies with
  // this test. Keep the checks in between as EXPECT: a failing ASSERT would return early and skip
  // the restore.
  auto previous = transcribe::detail::set_architectures(with_importer);
  EXPECT_EQ(load(path, &model), TRANSCRIBE_ERR_UNSUPPORTED_VARIANT);
  // The 1 is TRANSCRIBE_BACKEND_CPU as set by load(), so the parameters reach the importer.
  // Comparing the whole list also shows that the first, refused load recorded no call.
  EXPECT_EQ(stub_script().calls, std::vector<std::string>{"legacy " + path + " backend 1"});
  transcribe::detail::set_architectures(previous);
}

TEST_F(LoadFile, ParameterChecksComeFirst) {
  const std::string path = dir_.file("stub.gguf");
  ASSERT_TRUE(GgufBuilder().str("general.architecture", "stub").write(path));
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  struct Case {
    std::uint64_t size;
    std::int32_t backend;
    transcribe_status expected;
  };
  // The order of the checks shows in {15, 9}: both fields are bad, and the answer is 14 for the
  // size, not 1 for the backend. With size 16, the backends 6 and -1 are refused and 1 loads.
  for (const Case& c : {Case{15, 0, 14}, Case{15, 9, 14}, Case{16, 6, 1}, Case{16, -1, 1}, Case{16, 1, 0}}) {
    // Filled by hand instead of through transcribe_model_params_init, so that a row can choose a
    // size that is too small.
    transcribe_model_params params{c.size, c.backend, 0};
    log_.clear();
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &params, &model), c.expected) << c.backend;
    if (c.expected == TRANSCRIBE_ERR_INVALID_ARGUMENT) {
      EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR,
                           "transcribe_model_load_file: invalid backend request " + std::to_string(c.backend)))
          << log_.joined();
    }
    transcribe_model_free(model);
    // The pointer outlives the round. Left stale, it would be freed a second time if a later load
    // failed without writing it.
    model = nullptr;
  }
  // An absent file with a bad backend request still reports the request.
  transcribe_model_params params{16, 7, 0};
  EXPECT_EQ(transcribe_model_load_file(dir_.file("absent").c_str(), &params, &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(LoadFile, SuccessfulLoadCarriesVariantCapabilitiesLanguagesAndMetadata) {
  const std::string path = dir_.file("stub.gguf");
  ASSERT_TRUE(GgufBuilder()
                  .str("general.architecture", "stub")
                  .str("general.name", "first")
                  .u32("stub.n_layers", 4)
                  .boolean("stt.capability.translate", true)
                  .boolean("stt.capability.streaming", false)
                  .strings("general.languages", {"en", "de"})
                  .strings("stt.translation.pairs", {"en>de"})
                  .write(path));
  transcribe_model* model = nullptr;
  ASSERT_EQ(load(path, &model), TRANSCRIBE_OK);
  EXPECT_EQ(model->variant, "stub-default");
  EXPECT_TRUE(model->capabilities.translate);
  EXPECT_FALSE(model->capabilities.lang_detect);
  // Has to be an ASSERT, since the next line reads languages[1], which exists only with two or
  // more entries.
  ASSERT_EQ(model->capabilities.n_languages, 2);
  EXPECT_STREQ(model->capabilities.languages[1], "de");
  // A pair has a direction: "en>de" in the file allows English to German and not the reverse.
  EXPECT_TRUE(model->supports_pair("en", "de"));
  EXPECT_FALSE(model->supports_pair("de", "en"));
  // Of the seven keys written, only the two with a plain string value are expected here; the
  // number, the booleans and the string arrays stay out of the metadata.
  const std::map<std::string, std::string> expected{{"general.architecture", "stub"}, {"general.name", "first"}};
  EXPECT_EQ(model->metadata, expected);
  transcribe_model_free(model);

  // Rewrites the same path with an stt.variant key. The first file had none and got
  // "stub-default", so the two loads together cover the default and the value from the file.
  ASSERT_TRUE(GgufBuilder().str("general.architecture", "stub").str("stt.variant", "small-v2").write(path));
  ASSERT_EQ(load(path, &model), TRANSCRIBE_OK);
  EXPECT_EQ(model->variant, "small-v2");
  transcribe_model_free(model);
}

// Has the stub family ask for one tensor by name and shape and compares what the load makes of it.
// The bias lies before the weight and holds only nines, so a read from the wrong offset would show
// up in the values.
TEST_F(LoadFile, WeightsAreCheckedAndStreamedIntoTheBackend) {
  const std::string path = dir_.file("weights.gguf");
  ASSERT_TRUE(GgufBuilder()
                  .str("general.architecture", "stub")
                  .tensor_f32("stub.bias", {3}, {9, 9, 9})
                  .tensor_f32("stub.weight", {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8})
                  .write(path));
  struct Case {
    const char* name;
    const char* weight;
    std::vector<std::int64_t> ne;
    transcribe_status expected;
    const char* message;
  };
  // The file's weight has ne[0]=4 and ne[1]=2. Asking for {4, 3} fails on ne[1], 3 against 2.
  // Asking for {4} leaves ne[1] unnamed, which is accepted only when it is 1, so the 2 counts as
  // too high a rank.
  const Case cases[] = {
      {"exact shape", "stub.weight", {4, 2}, 0, nullptr},
      {"wrong inner size",
       "stub.weight",
       {4, 3},
       4,
       "stub: tensor \"stub.weight\" shape mismatch: expected ne[1]=3, got 2"},
      {"rank too high",
       "stub.weight",
       {4},
       4,
       "stub: tensor \"stub.weight\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"missing", "stub.other", {4, 2}, 4, "stub: missing tensor \"stub.other\""},
      {"file cut inside the weight data", "stub.weight", {4, 2}, 4, nullptr},
  };
  const std::string whole = read_bytes(path);
  // The cut file is chosen by comparing the row's name, so that text must stay the same in both
  // places. A renamed row would load the whole file and succeed where 4 is expected.
  for (const Case& c : cases) {
    // The weight's 32 bytes end the file; cutting 8 leaves it short.
    write_bytes(path,
                std::string(c.name) == "file cut inside the weight data" ? whole.substr(0, whole.size() - 8) : whole);
    // Name and shape must be in the script before load() runs, because they are what the stub
    // family requests during the load.
    stub_script().weight_name = c.weight;
    stub_script().weight_ne = c.ne;
    log_.clear();
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path, &model), c.expected) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.name << "\n" << log_.joined();
    } else if (c.expected == TRANSCRIBE_OK) {
      EXPECT_EQ(stub_script().last_weight, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8})) << c.name;
    }
    transcribe_model_free(model);
  }
}

// The table holds a null name and a repeated one on purpose. The lookup has to step over the null
// row to reach "second", and for "first" it answers the earliest row, index 0 and not 3. The
// checks compare addresses, so the result must point into the table itself.
TEST(Registry, LookupIsByExactName) {
  const ArchitectureEntry table[] = {{.name = "first"}, {.name = nullptr}, {.name = "second"}, {.name = "first"}};
  EXPECT_EQ(transcribe_find_architecture(table, "first"), &table[0]);
  EXPECT_EQ(transcribe_find_architecture(table, "second"), &table[2]);
  EXPECT_EQ(transcribe_find_architecture(table, "First"), nullptr);
  // A null request finds nothing, even though the second row has a null name too.
  EXPECT_EQ(transcribe_find_architecture(table, nullptr), nullptr);
  EXPECT_EQ(find_legacy_loader(table), nullptr);
}

}  // namespace

}  // namespace transcribe
