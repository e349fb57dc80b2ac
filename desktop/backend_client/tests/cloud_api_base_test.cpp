/*
 * Checks that the base address is CLOUD_API_URL byte for byte: surrounding spaces and a trailing
 * slash stay, and an empty value stays empty.
 */
#include "desktop/backend_client/cloud_api_base.h"

#include <gtest/gtest.h>

namespace hesk::backend_client {
namespace {

TEST(CloudApiBase, UsesTheVariableUnchangedEvenWhenEmpty) {
  EXPECT_EQ(cloud_api_base(support::Env::hermetic().set("CLOUD_API_URL", " https://cloud.test/ ")),
            " https://cloud.test/ ");
  EXPECT_EQ(cloud_api_base(support::Env::hermetic().set("CLOUD_API_URL", "")), "");
}

}  // namespace
}  // namespace hesk::backend_client
