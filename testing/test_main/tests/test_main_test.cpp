#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// The run of this case that matters is the one started with every proxy variable set (see the
// folder's CMakeLists.txt): the entry must have cleared them before the case began.
TEST(TestMain, EveryProxyVariableIsClearedBeforeTheCasesRun) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    EXPECT_EQ(::getenv(name), nullptr) << name;
  }
}

}  // namespace
