#include "paster/typing.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

#include "paster/utf16.h"
#include "support/base/text.h"

namespace hesk::paster {

namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Units of `units` from `first` that fit one batch. A batch never ends between the two halves
// of a surrogate pair: a target that refuses the next batch would be left with half a character.
std::size_t batch_units(const std::vector<TypedUnit>& units, std::size_t first) {
  std::size_t count = std::min(kMaxEventsPerBatch / 2, units.size() - first);
  if (count > 1 && first + count < units.size() && is_high_surrogate(units[first + count - 1].unit)) --count;
  return count;
}

// Source bytes in the target once the first `events` events got through. A press that got
// through has produced its unit even when its release did not; the first half of a pair alone
// does not count as its character.
std::size_t typed_bytes(const std::vector<TypedUnit>& units, std::size_t events) {
  const std::size_t units_in = (events + 1) / 2;
  return units_in == 0 ? 0 : units[units_in - 1].typed_through;
}

}  // namespace

std::expected<void, TypingFailure> type_text_tracked(platform::InputInjector& input, std::string_view text) {
  const std::vector<TypedUnit> units = typing_units(text);
  std::vector<platform::KeyEvent> events;
  events.reserve(units.size() * 2);
  for (const TypedUnit& u : units) {
    const auto scan = static_cast<std::uint16_t>(u.unit);
    events.push_back({0, scan, platform::kKeyEventUnicode});
    events.push_back({0, scan, platform::kKeyEventUnicode | platform::kKeyEventKeyUp});
  }
  const std::span<const platform::KeyEvent> all(events);

  for (std::size_t unit = 0; unit < units.size();) {
    const std::size_t count_units = batch_units(units, unit);
    const std::size_t start = unit * 2;
    const std::size_t count = count_units * 2;
    const std::size_t injected = std::min(count, input.inject(all.subspan(start, count)));
    if (injected < count) {
      std::size_t through = start + injected;
      // The target stopped inside a pair: its second half goes once more, so that the target
      // holds whole characters and the fallback can take over at a character boundary.
      const std::size_t units_in = (through + 1) / 2;
      if (units_in > 0 && is_high_surrogate(units[units_in - 1].unit) && units_in < units.size()) {
        const std::size_t pair_end = (units_in + 1) * 2;
        through += std::min(pair_end - through, input.inject(all.subspan(through, pair_end - through)));
      }
      return std::unexpected(TypingFailure{
          fmt::format("injected {}/{} key events (blocked by target?)", injected, count), typed_bytes(units, through)});
    }
    unit += count_units;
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
