#pragma once
// Tests against a real system part (an X server, a sound server, a session bus, a browser) skip
// where a developer's machine lacks it. The full test run installs every part first and sets
// TOLVANE_REQUIRE_SYSTEM_PARTS, so there a missing part fails the test instead of passing unseen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace test_system_parts {

inline bool required() {
  const char* value = std::getenv("TOLVANE_REQUIRE_SYSTEM_PARTS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace test_system_parts

// Skips the test for `reason`, or fails it where the system parts are required. Returns from the
// calling function either way, as GTEST_SKIP does.
#define SKIP_WITHOUT_SYSTEM_PART(reason)                                                        \
  do {                                                                                          \
    if (::test_system_parts::required()) GTEST_FAIL() << (reason) << " (required in this run)"; \
    GTEST_SKIP() << (reason);                                                                   \
  } while (false)
