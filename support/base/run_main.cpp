/*
 * Runs the body inside run_catching; on failure the exit hook comes before the flush, since _Exit
 * itself may not flush open streams.
 */
#include "support/base/run_main.h"

#include <cstdio>
#include <cstdlib>

#include "support/base/catch_all.h"
#include "support/base/panic.h"

namespace support {

int run_main(int argc, char** argv, const std::function<int(int, char**)>& body) {
  int status = 0;
  bool finished = run_catching([&] { status = body(argc, argv); });
  if (!finished) {
    run_panic_exit_hook();
    std::fflush(nullptr);
    std::_Exit(kPanicExitStatus);
  }
  return status;
}

}  // namespace support
