// A stand-in for the GPU worker program whose behaviour a test picks with the variable
// TOLVANE_FAKE_GPU_WORKER:
//   ready            Ready; Prewarm → Prewarmed 5; Transcribe → Done "heard N" (Failed NoTranscript for 0 samples)
//   no-gpu           NoGpu "fake: no device", then exit
//   exit-early       exit 3 before any handshake
//   silent           no handshake; reads until its input ends
//   hang             Ready, then reads requests and never answers
//   die              Ready; the first Transcribe ends the process (exit 3) without a reply
//   stale            Ready; each Transcribe is answered by a Done of another id and a Prewarmed
//                    first, then its own Done "fresh"
//   garbage          Ready; each request is answered by a frame that does not decode
// Its standard error says which requests arrived, one line each.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpu-worker/fd_stream.h"
#include "gpu-worker/frames.h"

using namespace gpu_worker;

int main() {
  const char* chosen = std::getenv("TOLVANE_FAKE_GPU_WORKER");
  std::string mode = chosen ? chosen : "ready";
  FdSource in(STDIN_FILENO);
  FdSink out(STDOUT_FILENO);
  if (mode == "exit-early") return 3;
  if (mode == "no-gpu") {
    (void)write_reply_frame(out, NoGpu{"fake: no device"});
    return 0;
  }
  if (mode != "silent") {
    if (!write_reply_frame(out, Ready{{asr_core::GpuBackend::Vulkan, 0, "Fake Worker GPU", 1024, true}})) return 0;
  }
  for (;;) {
    auto request = read_request_frame(in);
    if (!request) return 0;
    if (std::holds_alternative<Shutdown>(*request)) {
      std::fprintf(stderr, "fake worker: shutdown\n");
      return 0;
    }
    if (mode == "silent" || mode == "hang") continue;
    if (mode == "garbage") {
      (void)out.write(std::string("\x04\0\0\0\x09\0\0\0", 8));
      (void)out.flush();
      continue;
    }
    if (auto* prewarm = std::get_if<Prewarm>(&*request)) {
      std::fprintf(stderr, "fake worker: prewarm %s\n", prewarm->config.model.c_str());
      (void)write_reply_frame(out, Prewarmed{5});
      continue;
    }
    auto& transcribe = std::get<Transcribe>(*request);
    std::fprintf(stderr, "fake worker: transcribe %llu\n", static_cast<unsigned long long>(transcribe.id));
    if (mode == "die") return 3;
    if (mode == "stale") {
      asr_core::LocalAsrOutput old{"stale", "fake.bin", "en", 0, 0, 0, 0};
      (void)write_reply_frame(out, Done{transcribe.id + 100, old});
      (void)write_reply_frame(out, Prewarmed{0});
      asr_core::LocalAsrOutput fresh{"fresh", "fake.bin", transcribe.config.language, 0, 0, 1, 0};
      (void)write_reply_frame(out, Done{transcribe.id, fresh});
      continue;
    }
    if (transcribe.pcm.empty()) {
      (void)write_reply_frame(out, Failed{transcribe.id, asr_core::AsrError::no_transcript()});
      continue;
    }
    asr_core::LocalAsrOutput output{
        "heard " + std::to_string(transcribe.pcm.size()), "fake.bin", transcribe.config.language, 0, 0, 2, 0};
    (void)write_reply_frame(out, Done{transcribe.id, output});
  }
}
