#pragma once
// A test with its own private X server and a focused test window on it; skipped, saying why, where
// Xvfb is missing. A derived SetUp calls this one first and stops when it skipped or failed.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "testing/system_parts/skip.h"
#include "testing/xserver/test_window.h"
#include "testing/xserver/x_server.h"

namespace test_xserver {

class XWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XServer::available()) SKIP_WITHOUT_SYSTEM_PART("Xvfb is not installed; run scripts/install-deps");
    auto server = XServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    auto window = TestWindow::open(server_->display());
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
  }
  // True when the base SetUp left nothing to test with.
  bool no_window() const { return IsSkipped() || HasFatalFailure(); }

  std::unique_ptr<XServer> server_;
  std::unique_ptr<TestWindow> window_;
};

}  // namespace test_xserver
