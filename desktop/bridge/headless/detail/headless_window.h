/*
 * Declares a window handle that holds no window state of its own, just a share of ShellState and
 * the id to look up there. Two handles with the same id therefore see each other's changes at
 * once. Operations return an error after the window has gone, while label and is_open still
 * answer. The two free functions convert positions and sizes for callers that have a scale at
 * hand.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/bridge/headless/detail/shell_state.h"
#include "platform/shell/window.h"

namespace hesk::headless::detail {

// A handle to one window record; it reaches only the window it was made for.
class HeadlessWindow final : public platform::Window {
 public:
  HeadlessWindow(std::shared_ptr<ShellState> state, std::string label, std::uint64_t id);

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
  support::Result<platform::PhysicalPosition> outer_position() override;
  support::Result<platform::PhysicalSize> inner_size() override;
  // The same value as inner_size, as no frame is modelled.
  support::Result<platform::PhysicalSize> outer_size() override;
  support::Result<void> set_position(platform::Position position) override;
  support::Result<void> set_size(platform::Size size) override;
  support::Result<std::optional<platform::Monitor>> current_monitor() override;
  support::Result<std::string> url() override;
  support::Result<void> start_dragging() override;
  // Asks for the close; a close-requested handler may still keep the window open.
  support::Result<void> close() override;
  support::Result<void> on_close_requested(platform::CloseRequestedHandler handler) override;

 private:
  // Fails when the window has gone; otherwise runs `apply` on its record under the lock.
  template <class F>
  auto with_window(F&& apply) -> support::Result<decltype(apply(std::declval<WindowRecord&>()))>;

  // Shared, so a handle kept longer than the shell still finds a valid mutex and window list.
  std::shared_ptr<ShellState> state_;
  // Used for label() and the error text, not to find the record.
  std::string label_;
  // Identifies the record. A window rebuilt under the same label has another id, so an old handle
  // fails instead of steering the new window.
  std::uint64_t id_;
};

// Logical values become physical at `scale`, rounded to the nearest pixel.
platform::PhysicalPosition physical_position(const platform::Position& position, double scale);
// Negative logical lengths become 0.
platform::PhysicalSize physical_size(const platform::Size& size, double scale);

}  // namespace hesk::headless::detail
