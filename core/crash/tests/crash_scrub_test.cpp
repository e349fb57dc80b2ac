#include "core/crash/crash_scrub.h"

#include <gtest/gtest.h>

#include "core/paths/fixed_folder_provider.h"
#include "support/base/env.h"

namespace hesk::core {
namespace {

TEST(CrashScrub, OnlyWrittenTextsLoseTheProfileFolder) {
  FixedFolderProvider folders;
  folders.profile_folder = "/home/alice";
  support::Env env = support::Env::hermetic();
  env.set("USER", "alice");

  CrashEvent event;
  event.message = "cannot open /home/alice/notes.txt";
  CrashException with_value;
  with_value.type = "/home/alice/type";
  with_value.module = "/home/alice/module";
  with_value.value = "read /srv/alice/data failed";
  with_value.frames.push_back(StackFrame{"run", "/home/alice/src/main.cpp", 3, 1, 0x10});
  event.exceptions.push_back(with_value);
  CrashException without_value;
  without_value.type = "panic";
  event.exceptions.push_back(without_value);
  Breadcrumb with_message;
  with_message.message = "saved /home/alice/a.wav";
  with_message.category = "/home/alice/category";
  with_message.data = support::json::Object{{"path", "/home/alice/b.wav"}};
  event.breadcrumbs.push_back(with_message);
  event.breadcrumbs.push_back(Breadcrumb{});
  event.tags["path"] = "/home/alice";

  CrashEvent scrubbed = scrub_crash_event(event, ScrubSources{folders, env});

  EXPECT_EQ(scrubbed.message, "cannot open ~/notes.txt");
  ASSERT_EQ(scrubbed.exceptions.size(), 2u);
  EXPECT_EQ(scrubbed.exceptions[0].value, "read /srv/~/data failed");
  EXPECT_EQ(scrubbed.exceptions[0].type, "/home/alice/type");
  EXPECT_EQ(scrubbed.exceptions[0].module, "/home/alice/module");
  EXPECT_EQ(scrubbed.exceptions[0].frames[0].filename, "/home/alice/src/main.cpp");
  EXPECT_EQ(scrubbed.exceptions[1].value, std::nullopt);
  ASSERT_EQ(scrubbed.breadcrumbs.size(), 2u);
  EXPECT_EQ(scrubbed.breadcrumbs[0].message, "saved ~/a.wav");
  EXPECT_EQ(scrubbed.breadcrumbs[0].category, "/home/alice/category");
  EXPECT_EQ(scrubbed.breadcrumbs[0].data, with_message.data);
  EXPECT_EQ(scrubbed.breadcrumbs[1].message, std::nullopt);
  EXPECT_EQ(scrubbed.tags.at("path"), "/home/alice");
}

}  // namespace
}  // namespace hesk::core
