/*
 * Decides whether this machine can serve on a GPU, says so in one handshake frame, and then
 * answers requests strictly one after another. A refusal ends the process at once. Otherwise a
 * single decoder is made for the chosen device and serves the whole loop, so a model loaded by a
 * Prewarm is still there for a later Transcribe. Decoder errors keep the loop running, while a
 * failed read or a failed write of a reply ends it.
 */
#include "gpu-worker/worker_loop.h"

#include <fmt/format.h>

#include "support/base/utf8.h"
#include "support/log/log.h"

namespace gpu_worker {
namespace {

constexpr std::string_view kTarget = "tolvane_asr_gpu";

}  // namespace

// "/m/a.bin" gives "a.bin", while "/" has no file name and gives the default. A path's bytes need
// not be valid UTF-8, and such a name is replaced as a whole.
std::string model_label(const std::filesystem::path& model) {
  std::string name = model.filename().native();
  if (name.empty() || !support::is_valid_utf8(name)) return "local-whisper";
  return name;
}

int worker_main(FrameSource& requests, FrameSink& replies, const WorkerSetup& setup) {
  // Comes before the probe, so a processor without AVX2 is refused without the GPU being looked
  // for.
  if (!setup.has_avx2()) {
    support::log::info(kTarget, "[asr-gpu-worker] CPU lacks AVX2; exiting for cloud fallback");
    (void)write_reply_frame(replies, NoGpu{kNoAvx2Reason});
    return 0;
  }
  std::optional<DeviceInfo> device = setup.probe();
  if (!device) {
    support::log::info(kTarget, "[asr-gpu-worker] no usable Vulkan GPU; exiting for CPU fallback");
    (void)write_reply_frame(replies, NoGpu{kNoGpuReason});
    return 0;
  }
  support::log::info(kTarget, "[asr-gpu-worker] selected GPU",
                     {{"name", device->name},
                      {"index", std::to_string(device->index)},
                      {"vram_mb", std::to_string(device->vram_mb)},
                      {"discrete", device->discrete ? "true" : "false"}});
  std::unique_ptr<WorkerDecoder> decoder = setup.make_decoder(asr_core::ComputeDevice::gpu(device->index));
  if (!write_reply_frame(replies, Ready{*device})) return 0;

  for (;;) {
    auto request = read_request_frame(requests);
    if (!request) {
      // Input cut off inside a frame is reported as EndOfInput too. Any other error also ends the
      // loop: after a bad length or body, the start of the next frame is not known.
      if (request.error().kind == FrameErrorKind::EndOfInput) {
        support::log::info(kTarget, "[asr-gpu-worker] stdin closed; shutting down");
      } else {
        support::log::error(kTarget, "[asr-gpu-worker] IPC read error; shutting down",
                            {{"error", request.error().text}});
      }
      return 0;
    }
    if (std::holds_alternative<Shutdown>(*request)) return 0;

    if (auto* prewarm = std::get_if<Prewarm>(&*request)) {
      auto loaded = decoder->load(prewarm->config);
      if (!loaded) {
        // No reply: the desktop side's wait for the acknowledgement runs out on its own.
        support::log::warn(kTarget, "[asr-gpu-worker] prewarm failed", {{"error", loaded.error().display()}});
        continue;
      }
      support::log::info(kTarget, "[asr-gpu-worker] warm model ready", {{"load_ms", std::to_string(*loaded)}});
      if (!write_reply_frame(replies, Prewarmed{*loaded})) return 0;
      continue;
    }

    // Shutdown and Prewarm were handled above. std::get throws on any other alternative, so a new
    // request type needs its own branch before this line.
    auto& transcribe = std::get<Transcribe>(*request);
    auto result = decoder->transcribe(transcribe.pcm, transcribe.config);
    FromWorker reply;
    if (result) {
      asr_core::LocalAsrOutput output;
      output.transcript = std::move(result->text);
      output.model = model_label(transcribe.config.model);
      output.language = transcribe.config.language;
      output.load_ms = result->load_ms;
      output.inference_ms = result->inference_ms;
      reply = Done{transcribe.id, std::move(output)};
    } else {
      support::log::warn(kTarget, "[asr-gpu-worker] transcription failed",
                         {{"id", std::to_string(transcribe.id)}, {"error", result.error().display()}});
      // The id ties the failure to its request, and the loop goes on to the next one.
      reply = Failed{transcribe.id, result.error()};
    }
    if (!write_reply_frame(replies, reply)) return 0;
  }
}

}  // namespace gpu_worker
