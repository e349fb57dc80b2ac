#include "gpu-worker/worker_loop.h"

#include <gtest/gtest.h>

#include "gpu-worker/protocol.h"
#include "gpu-worker/tests/frame_test_support.h"
#include "support/base/result.h"
#include "support/log/testing/recording_sink.h"

namespace gpu_worker {
namespace {

using support::log::Level;

// Loads succeed unless the model is called "missing"; the first load of a path costs 40 ms.
class RecordingDecoder : public WorkerDecoder {
 public:
  std::expected<std::uint64_t, asr_core::AsrError> load(const DictationLocalAsrConfig& config) override {
    ++loads;
    if (config.model.filename() == "missing") return std::unexpected(asr_core::AsrError::model_load("no file"));
    // A failed load returns before this point and leaves the loaded path as it was, so the earlier
    // model still counts as loaded afterwards.
    if (loaded == config.model) return 0;
    loaded = config.model;
    return 40;
  }
  std::expected<Transcription, asr_core::AsrError> transcribe(std::span<const float> pcm,
                                                              const DictationLocalAsrConfig& config) override {
    // Tested before the load, so an empty request gives the empty-audio error whatever its model
    // is, and loads nothing.
    if (pcm.empty()) return std::unexpected(asr_core::AsrError::empty_audio());
    // A load error is returned from here as the transcription's own error. On success the text
    // carries the sample count, so two samples give "heard 2" and show that the audio crossed the
    // frames whole.
    TRY_ASSIGN(std::uint64_t load_ms, load(config));
    return Transcription{"heard " + std::to_string(pcm.size()), load_ms, 7};
  }
  std::filesystem::path loaded;
  int loads = 0;
};

// The initial values mark what did not happen: -1 is a status worker_main does not return, and an
// empty device means that no decoder was made.
struct WorkerRun {
  int status = -1;
  std::vector<FromWorker> replies;
  std::optional<asr_core::ComputeDevice> device;
};

// Feeds the whole request string to one worker run and returns once the worker has stopped. The
// string need not end in Shutdown, because running out of bytes ends the loop too.
WorkerRun run_worker(std::string requests, bool avx2, std::optional<DeviceInfo> gpu) {
  testing::StringSource source(std::move(requests));
  testing::StringSink sink;
  WorkerRun run;
  WorkerSetup setup;
  setup.has_avx2 = [avx2] { return avx2; };
  setup.probe = [gpu] { return gpu; };
  setup.make_decoder = [&run](asr_core::ComputeDevice device) {
    run.device = device;
    return std::make_unique<RecordingDecoder>();
  };
  run.status = worker_main(source, sink, setup);
  testing::StringSource replies(sink.bytes);
  // Stops at the first frame that cannot be read, normally the end of the bytes. A broken reply
  // would stop it as well, so the tests compare the number of replies with an exact count.
  for (;;) {
    auto reply = read_reply_frame(replies);
    if (!reply) break;
    run.replies.push_back(std::move(*reply));
  }
  return run;
}

std::string frame(const ToWorker& request) { return *request_frame_bytes(request); }

DictationLocalAsrConfig config_for(std::filesystem::path model) {
  DictationLocalAsrConfig config;
  config.model = std::move(model);
  config.language = "English";
  return config;
}

// The index is 2 and not 0, so a worker that ignored the probe's answer and took the first device
// would fail the comparison with gpu(2).
const DeviceInfo kGpu{asr_core::GpuBackend::Vulkan, 2, "Test GPU", 4096, true};

// The second case has a GPU on offer, so its NoGpu can come from nothing but the processor check.
// A Prewarm is waiting in both cases and must stay unanswered.
TEST(WorkerLoop, HandshakeWithoutAGpuOrAvx2IsNoGpuAndNothingElse) {
  struct Case {
    const char* name;
    bool avx2;
    std::optional<DeviceInfo> gpu;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"no gpu", true, std::nullopt, "no usable Vulkan GPU found"},
      {"no avx2, even with a gpu", false, kGpu, "CPU lacks AVX2 (required by the on-device model)"},
  };
  for (const auto& c : cases) {
    support::log::testing::ScopedRecordingLogger logs;
    WorkerRun run = run_worker(frame(Prewarm{config_for("/m/a.bin")}), c.avx2, c.gpu);
    EXPECT_EQ(run.status, 0) << c.name;
    ASSERT_EQ(run.replies.size(), 1u) << c.name;
    EXPECT_EQ(std::get<NoGpu>(run.replies[0]).reason, c.reason) << c.name;
    EXPECT_FALSE(run.device) << c.name;
  }
}

TEST(WorkerLoop, ServesRequestsInOrderAfterReady) {
  support::log::testing::ScopedRecordingLogger logs;
  // Eight requests give six replies, counting Ready: the two prewarms and the ids 11, 12 and 13
  // are answered, the prewarm of "missing" is just logged, and id 14 stands behind Shutdown and is
  // not read.
  std::string requests = frame(Prewarm{config_for("/m/a.bin")}) + frame(Prewarm{config_for("/m/a.bin")}) +
                         frame(Transcribe{11, {0.1f, 0.2f}, config_for("/m/a.bin")}) +
                         frame(Transcribe{12, {}, config_for("/m/a.bin")}) + frame(Prewarm{config_for("/m/missing")}) +
                         frame(Transcribe{13, {0.5f}, config_for("/")}) + frame(Shutdown{}) +
                         frame(Transcribe{14, {0.5f}, config_for("/m/a.bin")});
  WorkerRun run = run_worker(requests, true, kGpu);
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(run.device);
  EXPECT_EQ(*run.device, asr_core::ComputeDevice::gpu(2));
  ASSERT_EQ(run.replies.size(), 6u);
  EXPECT_EQ(std::get<Ready>(run.replies[0]).device, kGpu);
  EXPECT_EQ(std::get<Prewarmed>(run.replies[1]).load_ms, 40u);
  EXPECT_EQ(std::get<Prewarmed>(run.replies[2]).load_ms, 0u);
  const auto& done = std::get<Done>(run.replies[3]);
  EXPECT_EQ(done.id, 11u);
  // The prewarm already loaded a.bin, so the load time is 0; the 7 is the decoder's fixed
  // inference time.
  EXPECT_EQ(done.output, (asr_core::LocalAsrOutput{"heard 2", "a.bin", "English", 0, 0, 7, 0}));
  const auto& empty = std::get<Failed>(run.replies[4]);
  EXPECT_EQ(empty.id, 12u);
  EXPECT_EQ(empty.error, asr_core::AsrError::empty_audio());
  // The failed prewarm sent nothing; the next reply is the transcription of a path without a
  // file name, labelled with the default.
  const auto& unnamed = std::get<Done>(run.replies[5]);
  EXPECT_EQ(unnamed.id, 13u);
  EXPECT_EQ(unnamed.output.model, "local-whisper");
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[asr-gpu-worker] prewarm failed"));
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[asr-gpu-worker] transcription failed"));
}

TEST(WorkerLoop, StreamEndsAndBrokenFramesStopTheWorkerWithStatusZero) {
  std::string prewarm = frame(Prewarm{config_for("/m/a.bin")});
  struct Case {
    const char* name;
    std::string requests;
    Level level;
    const char* line;
    std::size_t replies;
  };
  // The length is little-endian: 0x11e1a300 is 300,000,000. The explicit size of 4 is needed
  // because the first byte is zero and would end a C string at once.
  std::string oversized("\x00\xa3\xe1\x11", 4);  // 300,000,000
  // The reply counts include Ready. In the second case one whole prewarm is answered before the
  // cut frame, which makes 2. In the last, a body of four bytes holds the variant number 3, and
  // the valid prewarm behind it must not be served.
  std::vector<Case> cases = {
      {"closed before any request", "", Level::Info, "[asr-gpu-worker] stdin closed; shutting down", 1},
      {"closed inside a frame", prewarm + prewarm.substr(0, 9), Level::Info,
       "[asr-gpu-worker] stdin closed; shutting down", 2},
      {"oversized frame", oversized + std::string(16, '\0'), Level::Error,
       "[asr-gpu-worker] IPC read error; shutting down", 1},
      {"bad variant", std::string("\x04\0\0\0\x03\0\0\0", 8) + prewarm, Level::Error,
       "[asr-gpu-worker] IPC read error; shutting down", 1},
  };
  for (const auto& c : cases) {
    support::log::testing::ScopedRecordingLogger logs;
    WorkerRun run = run_worker(c.requests, true, kGpu);
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.replies.size(), c.replies) << c.name;
    EXPECT_TRUE(logs.sink().contains(c.level, c.line)) << c.name;
  }
  // The message is the same for each kind of broken frame, so the cause has to be looked for in
  // the "error" field of the recorded events.
  support::log::testing::ScopedRecordingLogger logs;
  run_worker(oversized, true, kGpu);
  bool saw_text = false;
  for (const auto& event : logs.sink().events()) {
    for (const auto& field : event.fields) saw_text |= field.key == "error" && field.value == "frame too large";
  }
  EXPECT_TRUE(saw_text);
}

// Two valid prewarms are waiting, so a worker that went on after the failed handshake would show
// up in the consumed byte count.
TEST(WorkerLoop, AFailedReplyWriteEndsTheLoop) {
  testing::StringSource source(frame(Prewarm{config_for("/m/a.bin")}) + frame(Prewarm{config_for("/m/b.bin")}));
  testing::StringSink sink;
  sink.fail_writes = true;
  int decoders = 0;
  WorkerSetup setup;
  setup.has_avx2 = [] { return true; };
  setup.probe = [] { return kGpu; };
  setup.make_decoder = [&](asr_core::ComputeDevice) {
    ++decoders;
    return std::make_unique<RecordingDecoder>();
  };
  EXPECT_EQ(worker_main(source, sink, setup), 0);
  // Ready could not be written, so no request was read.
  EXPECT_EQ(source.consumed(), 0u);
}

}  // namespace
}  // namespace gpu_worker
