#pragma once
// The worker program started as a child with piped standard streams, for the tests that run the
// real executable.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "gpu-worker/frames.h"
#include "gpu-worker/gpu_probe.h"
#include "gpu-worker/pipe_stream.h"
#include "support/process/child.h"

namespace gpu_worker::testing {

// Mesa's software device, the only Vulkan driver the children see.
inline constexpr const char* kSoftwareIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Whether the child may take the software device (the tests' setting) or must refuse it.
enum class ChildDevices { GpusOnly, SoftwareForTests };

class WorkerChild {
 public:
  explicit WorkerChild(const char* program, ChildDevices devices = ChildDevices::GpusOnly) {
    support::process::Command command(program);
    command.stdin_mode(support::process::Stdio::Piped)
        .stdout_mode(support::process::Stdio::Piped)
        .stderr_mode(support::process::Stdio::Null)
        .env("TOLVANE_DICTATION_DECODE_PROFILE", "realtime")
        // The software device only, so that a machine with a real GPU still runs the same checks.
        .env("VK_ICD_FILENAMES", kSoftwareIcd)
        .env("VK_DRIVER_FILES", kSoftwareIcd)
        .env(kSoftwareDeviceSetting, devices == ChildDevices::SoftwareForTests ? "1" : "0");
    auto child = support::process::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    stdout_.emplace(*child_->take_stdout());
    stdin_.emplace(*child_->take_stdin());
  }
  ~WorkerChild() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait_until(deadline());
    }
  }
  WorkerChild(const WorkerChild&) = delete;
  WorkerChild& operator=(const WorkerChild&) = delete;

  std::expected<FromWorker, FrameError> read() {
    PipeFrameSource source(*stdout_);
    source.set_deadline(deadline());
    return read_reply_frame(source);
  }
  void send(const ToWorker& request) {
    PipeFrameSink sink(*stdin_);
    sink.set_deadline(deadline());
    ASSERT_TRUE(write_request_frame(sink, request));
  }
  void close_input() { stdin_->close(); }
  std::optional<std::int32_t> exit_code() {
    auto status = child_->wait_until(deadline());
    if (!status) return std::nullopt;
    return status->code();
  }

 private:
  // A guard against a hung child, not a wait the test relies on.
  static support::SteadyTime deadline() { return std::chrono::steady_clock::now() + std::chrono::seconds(60); }

  std::optional<support::process::Child> child_;
  std::optional<support::process::PipeReader> stdout_;
  std::optional<support::process::PipeWriter> stdin_;
};

}  // namespace gpu_worker::testing
