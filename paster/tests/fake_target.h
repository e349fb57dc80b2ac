#pragma once
// A target application for paste and typing tests: it listens to the fake injector, adds typed
// units to its field, takes the clipboard's text on Ctrl+V, and answers the paste poll's reads
// in place of the accessibility worker.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paster/focused_value_reader.h"
#include "paster/utf16.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "platform/input/fake/fake_input_injector.h"
#include "support/time/clock.h"

namespace hesk::paster::testing {

class FakeTarget final : public FocusedValueReader {
 public:
  // What the paster asked for in one read.
  struct ReadRequest {
    bool fast = false;
    std::optional<std::uint32_t> expected_pid;
    std::chrono::milliseconds limit{};
    bool operator==(const ReadRequest&) const = default;
  };

  enum class Field {
    Pastes,          // shows a paste at once
    PastesLate,      // shows a paste `delay` after Ctrl+V
    ReformatsLines,  // shows a pasted line feed as CR LF
    IgnoresPaste,    // readable, but the paste never shows
    Unreadable,      // the value cannot be read at all
  };

  FakeTarget(std::shared_ptr<support::Clock> clock, platform::FakeInputInjector& input,
             platform::FakeClipboard& clipboard, Field field, support::Duration delay = {})
      : clock_(std::move(clock)), clipboard_(clipboard), field_(field), delay_(delay) {
    input.on_batch([this](std::span<const platform::KeyEvent> events) { take(events); });
  }

  // Answers at once, as a quick field does; the limit is only recorded.
  std::optional<std::string> uia_read_focused(bool fast, std::optional<std::uint32_t> expected_pid,
                                              std::chrono::milliseconds limit) override {
    std::lock_guard lock(mutex_);
    read_requests_.push_back({fast, expected_pid, limit});
    if (field_ == Field::Unreadable) return std::nullopt;
    std::string shown = text_locked();
    if (pending_ && clock_->now() >= pending_->at) {
      shown += pending_->text;
    }
    return shown;
  }

  // What the user sees, line breaks written as one "\n": typed units plus what was pasted. Half
  // of a surrogate pair shows as U+FFFD, the way a field shows a broken character.
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string shown = text_locked();
    if (pending_) {
      for (std::size_t i = 0; i < pending_->text.size(); ++i) {
        const char c = pending_->text[i];
        if (c == '\r' && i + 1 < pending_->text.size() && pending_->text[i + 1] == '\n') continue;
        shown.push_back(c == '\r' ? '\n' : c);
      }
    }
    return shown;
  }
  // Every UTF-16 unit typed into the field, in order.
  std::vector<char16_t> typed_units() {
    std::lock_guard lock(mutex_);
    return units_;
  }
  std::vector<ReadRequest> read_requests() {
    std::lock_guard lock(mutex_);
    return read_requests_;
  }
  std::vector<support::SteadyTime> paste_chords() {
    std::lock_guard lock(mutex_);
    return paste_chords_;
  }

 private:
  struct Pending {
    support::SteadyTime at;
    std::string text;
  };

  void take(std::span<const platform::KeyEvent> events) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events) {
      if (e.flags == platform::kKeyEventUnicode) {
        units_.push_back(e.scan_code);
      } else if (e.virtual_key == 17) {
        ctrl_down_ = e.flags == 0;
      } else if (e.virtual_key == 86 && e.flags == 0 && ctrl_down_) {
        paste_chords_.push_back(clock_->now());
        paste_locked();
      }
    }
  }

  void paste_locked() {
    std::optional<std::string> pasted;
    for (const auto& [format, bytes] : clipboard_.contents()) {
      if (format == platform::kClipboardUnicodeText) pasted = utf16_bytes_to_string(bytes);
    }
    if (!pasted || field_ == Field::IgnoresPaste) return;
    std::string shown;
    for (char c : *pasted) {
      if (c == '\n' && field_ == Field::ReformatsLines) shown.push_back('\r');
      shown.push_back(c);
    }
    const auto at = clock_->now() + (field_ == Field::PastesLate ? delay_ : support::Duration{});
    // Typed units and pasted text are kept apart: a field only ever gets one paste in these tests.
    pending_ = Pending{at, std::move(shown)};
  }

  std::string text_locked() const {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < units_.size(); ++i) {
      const char16_t u = units_[i];
      const bool high = u >= 0xD800 && u <= 0xDBFF;
      const bool low = u >= 0xDC00 && u <= 0xDFFF;
      const bool lone = (high && !(i + 1 < units_.size() && units_[i + 1] >= 0xDC00 && units_[i + 1] <= 0xDFFF)) ||
                        (low && !(i > 0 && units_[i - 1] >= 0xD800 && units_[i - 1] <= 0xDBFF));
      if (u == u'\n' && i > 0 && units_[i - 1] == u'\r') continue;  // CR LF is one line break
      const char16_t shown = lone ? u'\uFFFD' : u == u'\r' ? u'\n' : u;
      bytes.push_back(static_cast<std::uint8_t>(shown & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(shown >> 8));
    }
    return utf16_bytes_to_string(bytes).value_or("<undecodable>");
  }

  std::shared_ptr<support::Clock> clock_;
  platform::FakeClipboard& clipboard_;
  const Field field_;
  const support::Duration delay_;
  std::mutex mutex_;
  std::vector<char16_t> units_;
  bool ctrl_down_ = false;
  std::optional<Pending> pending_;
  std::vector<support::SteadyTime> paste_chords_;
  std::vector<ReadRequest> read_requests_;
};

}  // namespace hesk::paster::testing
