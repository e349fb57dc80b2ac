#include "support/process/process_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace support::process {
namespace {

// Only targets whose refusal is harmless to test: a fault in the checks for pid 0, -1 or an
// ancestor would signal the test runner or every process of the user.
TEST(ProcessTree, RefusesToSignalThisProcess) {
  auto result = signal_process_tree(::getpid(), TreeSignal::Terminate);
  // Still here: nothing was sent.
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("refusing"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace support::process
