#pragma once
// What a Child holds; shared by spawn (which fills it) and Child (which uses it).

#include <memory>
#include <mutex>
#include <optional>

#include "support/process/child.h"
#include "support/process/detail/unique_fd.h"

namespace support::process {

struct Child::State {
  int pid = 0;
  detail::UniqueFd pidfd;  // invalid when the kernel offers no pidfd
  std::shared_ptr<Clock> clock;
  std::optional<PipeWriter> stdin_pipe;
  std::optional<PipeReader> stdout_pipe;
  std::optional<PipeReader> stderr_pipe;

  // Guards reaping: once `status` is set the pid is no longer ours and is never signalled again.
  std::mutex mutex;
  std::optional<ExitStatus> status;
};

}  // namespace support::process
