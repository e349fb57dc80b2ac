/*
 * Keeps a clipboard in memory behind one mutex. The interface calls note themselves with the clock
 * time even when they are refused, so the record shows failed attempts too. The scripting calls
 * change the same entries and the failure settings without needing the clipboard open and without
 * being recorded. The private helpers take no lock: they run under their caller's and must not
 * lock again, since the mutex is not recursive.
 */
#include "platform/clipboard/fake/fake_clipboard.h"

#include <algorithm>

namespace hesk::platform {

FakeClipboard::FakeClipboard(std::shared_ptr<support::Clock> clock) : clock_(std::move(clock)) {}

void FakeClipboard::record(std::string what) { calls_.push_back(Call{clock_->now(), std::move(what)}); }

// The pointer goes into entries_ and holds only until the vector is next changed, so callers use
// it under the same lock. Null when the format is absent.
FakeClipboard::Entry* FakeClipboard::find(std::uint32_t format) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.format == format; });
  return it == entries_.end() ? nullptr : &*it;
}

support::Result<void> FakeClipboard::open() {
  std::lock_guard lock(mutex_);
  // The end time itself is free: with busy_until_ at 100 ms, open fails at 99 and succeeds at 100.
  // A second open without a close is refused as busy too.
  const bool busy = busy_forever_ || (busy_until_ && clock_->now() < *busy_until_) || open_;
  if (busy) {
    record("open busy");
    return std::unexpected(std::string("Access is denied."));
  }
  record("open");
  open_ = true;
  return {};
}

void FakeClipboard::close() {
  std::lock_guard lock(mutex_);
  record("close");
  open_ = false;
}

support::Result<void> FakeClipboard::empty() {
  std::lock_guard lock(mutex_);
  record("empty");
  if (!open_) return std::unexpected(std::string("Thread does not have a clipboard open."));
  // A scripted failure keeps the entries as they were.
  if (empty_error_) return std::unexpected(*empty_error_);
  entries_.clear();
  return {};
}

std::vector<std::uint32_t> FakeClipboard::formats() {
  std::lock_guard lock(mutex_);
  record("formats");
  std::vector<std::uint32_t> out;
  if (!open_) return out;
  for (const auto& e : entries_) out.push_back(e.format);
  return out;
}

std::optional<FakeClipboard::Bytes> FakeClipboard::get(std::uint32_t format) {
  std::lock_guard lock(mutex_);
  record("get " + std::to_string(format));
  if (!open_) return std::nullopt;
  const Entry* e = find(format);
  if (!e) return std::nullopt;
  // Empty for an unreadable format, so the caller sees the same as for an absent one, though
  // formats() lists it.
  return e->data;
}

std::optional<ClipboardSetError> FakeClipboard::set(std::uint32_t format, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  record("set " + std::to_string(format));
  if (!open_) return ClipboardSetError{ClipboardSetError::Kind::Set, "Thread does not have a clipboard open."};
  // Checked before any write, so a refused format keeps its old data; with two refusals for one
  // format the first one wins.
  for (const auto& [refused, error] : refused_) {
    if (refused == format) return error;
  }
  Bytes data(bytes.begin(), bytes.end());
  // Replacing in place keeps the format's position in the enumeration order.
  if (Entry* e = find(format)) {
    e->data = std::move(data);
  } else {
    entries_.push_back(Entry{format, std::move(data)});
  }
  return std::nullopt;
}

void FakeClipboard::put(std::uint32_t format, Bytes bytes) {
  std::lock_guard lock(mutex_);
  if (Entry* e = find(format)) {
    e->data = std::move(bytes);
  } else {
    entries_.push_back(Entry{format, std::move(bytes)});
  }
}

void FakeClipboard::put_unreadable(std::uint32_t format) {
  std::lock_guard lock(mutex_);
  if (Entry* e = find(format)) {
    e->data.reset();
  } else {
    entries_.push_back(Entry{format, std::nullopt});
  }
}

void FakeClipboard::busy_until(support::SteadyTime until) {
  std::lock_guard lock(mutex_);
  busy_until_ = until;
}

void FakeClipboard::busy_forever() {
  std::lock_guard lock(mutex_);
  busy_forever_ = true;
}

void FakeClipboard::fail_empty(std::string error) {
  std::lock_guard lock(mutex_);
  empty_error_ = std::move(error);
}

void FakeClipboard::refuse_format(std::uint32_t format, ClipboardSetError error) {
  std::lock_guard lock(mutex_);
  refused_.emplace_back(format, std::move(error));
}

std::vector<std::pair<std::uint32_t, FakeClipboard::Bytes>> FakeClipboard::contents() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  for (const auto& e : entries_) {
    if (e.data) out.emplace_back(e.format, *e.data);
  }
  return out;
}

std::vector<FakeClipboard::Call> FakeClipboard::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeClipboard::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace hesk::platform
