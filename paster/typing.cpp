#include "paster/typing.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "paster/utf16.h"
#include "support/base/text.h"

namespace hesk::paster {

std::expected<void, TypingFailure> type_text_tracked(platform::InputInjector& input, std::string_view text) {
  const std::vector<TypedUnit> units = typing_units(text);
  std::vector<platform::KeyEvent> events;
  events.reserve(units.size() * 2);
  for (const TypedUnit& u : units) {
    const auto scan = static_cast<std::uint16_t>(u.unit);
    events.push_back({0, scan, platform::kKeyEventUnicode});
    events.push_back({0, scan, platform::kKeyEventUnicode | platform::kKeyEventKeyUp});
  }

  for (std::size_t start = 0; start < events.size(); start += kMaxEventsPerBatch) {
    const std::size_t count = std::min(kMaxEventsPerBatch, events.size() - start);
    const std::size_t injected =
        std::min(count, input.inject(std::span<const platform::KeyEvent>(events).subspan(start, count)));
    if (injected < count) {
      // A press that got through has produced its unit even when its release did not.
      const std::size_t units_in = (start + injected + 1) / 2;
      const std::size_t typed = units_in == 0 ? 0 : units[units_in - 1].typed_through;
      return std::unexpected(TypingFailure{
          fmt::format("SendInput injected {}/{} events (blocked by target?)", injected, count), typed});
    }
  }
  return {};
}

support::Result<void> type_text(platform::InputInjector& input, std::string_view text) {
  const std::string clean = support::from_utf8_lossy(text);
  auto typed = type_text_tracked(input, clean);
  if (!typed) return std::unexpected(std::move(typed.error().error));
  return {};
}

void send_ctrl_chord(platform::InputInjector& input, std::uint16_t virtual_key) {
  const platform::KeyEvent steps[] = {
      {kVirtualKeyControl, 0, 0},
      {virtual_key, 0, 0},
      {virtual_key, 0, platform::kKeyEventKeyUp},
      {kVirtualKeyControl, 0, platform::kKeyEventKeyUp},
  };
  for (const auto& event : steps) (void)input.inject(std::span<const platform::KeyEvent>(&event, 1));
}

}  // namespace hesk::paster
