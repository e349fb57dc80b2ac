#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/shell/fake/detail/shell_core.h"
#include "platform/shell/window.h"

namespace hesk::platform::fake::detail {

// A handle to one window of the fake; it reaches only the window it was made for.
class RecordingWindow final : public Window {
 public:
  RecordingWindow(std::shared_ptr<ShellCore> core, std::string label, std::uint64_t id);

  const std::string& label() const override { return label_; }
  bool is_open() const override;

  support::Result<void> show() override;
  support::Result<void> hide() override;
  support::Result<void> minimise() override;
  support::Result<void> unminimise() override;
  support::Result<void> set_focus() override;
  support::Result<bool> is_visible() override;
  support::Result<bool> is_minimised() override;
  support::Result<bool> is_focused() override;
  support::Result<bool> is_fullscreen() override;
  support::Result<void> set_fullscreen(bool on) override;
  support::Result<void> set_always_on_top(bool on) override;
  support::Result<void> set_visible_on_all_workspaces(bool on) override;
  support::Result<void> set_ignore_cursor_events(bool ignore) override;
  support::Result<double> scale_factor() override;
  support::Result<PhysicalPosition> outer_position() override;
  support::Result<PhysicalSize> inner_size() override;
  support::Result<PhysicalSize> outer_size() override;
  support::Result<void> set_position(Position position) override;
  support::Result<void> set_size(Size size) override;
  support::Result<std::optional<Monitor>> current_monitor() override;
  support::Result<std::string> url() override;
  support::Result<void> start_dragging() override;
  support::Result<void> close() override;
  support::Result<void> on_close_requested(CloseRequestedHandler handler) override;

 private:
  // Records the operation, then fails when the window has gone or a failure was scripted, and
  // otherwise runs `apply` on the window's record, all under the lock.
  template <class F>
  auto with_window(std::string_view operation, std::string_view detail, F&& apply)
      -> support::Result<decltype(apply(std::declval<WindowRecord&>()))>;

  std::shared_ptr<ShellCore> core_;
  std::string label_;
  std::uint64_t id_;
};

}  // namespace hesk::platform::fake::detail
