/*
 * Declares a tray handle that keeps only its id and the shared core, so the handle can outlive the
 * tray and its setters then fail.
 */
#pragma once

#include <memory>
#include <string>

#include "platform/shell/fake/detail/shell_core.h"
#include "platform/shell/tray.h"

namespace hesk::platform::fake::detail {

class RecordingTray final : public Tray {
 public:
  RecordingTray(std::shared_ptr<ShellCore> core, std::string id);

  const std::string& id() const override { return id_; }
  support::Result<void> set_title(std::string title) override;
  support::Result<void> set_tooltip(std::string tooltip) override;
  support::Result<void> set_menu(Menu menu) override;

 private:
  // `apply` runs under the core's mutex and must not lock it again.
  template <class F>
  support::Result<void> with_tray(std::string_view operation, std::string_view detail, F&& apply);

  std::shared_ptr<ShellCore> core_;
  std::string id_;
};

}  // namespace hesk::platform::fake::detail
