#pragma once
// The writer thread of one capture track: it empties the track's chunk queue into the track's
// WAV file, so the capture side never waits for the disk, and at the end finalises the file,
// rebuilds its header from the file length and flushes it to storage.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/meeting/engine/capture/meeting_sample_sink.h"
#include "desktop/meeting/model/track_report.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::meeting {

inline constexpr std::string_view kMicWriterThreadName = "meeting-mic-writer";
inline constexpr std::string_view kSystemWriterThreadName = "meeting-system-audio-writer";
// The longest the writer waits for a chunk before it looks at its stop flag again; it bounds how
// long a stop waits for an idle writer.
inline constexpr support::Duration kTrackWriterPoll = std::chrono::milliseconds(100);

// What a running track shows before its stop: the samples on their way to the file, the chunks
// lost, and the first write error, raised the moment it happens so the status can say so while
// the capture still runs. Shared by the session (which reads it), the capture thread (which
// counts drops) and the writer.
class TrackWriteMonitor {
 public:
  // `on_failure` runs once, on the writer thread, after the error is stored.
  explicit TrackWriteMonitor(std::function<void()> on_failure = nullptr) : on_failure_(std::move(on_failure)) {}

  std::atomic<std::uint64_t> samples_written{0};
  std::atomic<std::uint64_t> dropped{0};

  // Keeps the first error only.
  void fail(std::string error);
  std::optional<std::string> error() const;

 private:
  std::function<void()> on_failure_;
  mutable support::Mutex<std::optional<std::string>> error_;
};

// Everything a writer thread is handed by its capture thread, which made all of it first.
struct TrackWriterInputs {
  support::Receiver<CaptureChunk> chunks;
  std::filesystem::path path;
  TrackWavWriter writer;
  // Its `dropped` is raised by push_meeting_samples for every chunk the queue refused, and
  // here for every chunk that came after a write error.
  std::shared_ptr<TrackWriteMonitor> monitor;
  // Set by the capture thread when the writer is to drain what is queued and finish.
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint32_t native_rate = 0;  // copied into the report only
  std::string label;              // "mic" or "system", for error texts
  // The clock the chunk queue was made with; the poll waits on it.
  std::shared_ptr<support::Clock> clock;
};

// Counters of one writer run.
struct TrackWriteProgress {
  std::uint64_t samples_written = 0;
  std::uint16_t peak = 0;  // largest magnitude, at most 32767
};

// Creates a track's file and writes its header out at once, so a disk with no room refuses the
// track at its start rather than seconds into the recording: "failed to initialize {label} WAV
// writer: {error}", and a regular file made for it does not stay. Otherwise as
// create_track_wav_writer.
support::Result<TrackWavWriter> open_track_file(const std::filesystem::path& path, std::string_view label);

// Writes `chunk` sample by sample; the first failing sample ends it with "failed to write {label}
// sample: {error}" and the rest of the chunk is not written.
support::Result<void> append_track_chunk(TrackWavWriter& writer, const CaptureChunk& chunk, std::string_view label,
                                         TrackWriteProgress& progress);

// The writer loop, until the stop flag (then what is queued is still written) or the last sender
// goes. Then finalise ("failed to finalize {label} WAV: {error}"), header repair (its own texts)
// and flush (logged only). A write error (a full disk) goes to the monitor at once and ends the
// writing, not the loop: later chunks are counted as dropped until the stop, and the file is then
// closed with its header made to match what reached the disk, which the report counts.
support::Result<TrackWriterReport> run_track_writer(TrackWriterInputs inputs);

// The body a writer thread runs; run_track_writer, unless a test puts another in its place.
using TrackWriterBody = std::function<support::Result<TrackWriterReport>(TrackWriterInputs)>;

// A started writer thread and the slot its result lands in.
class TrackWriterThread {
 public:
  // Starts `body` on a thread named `name`.
  static TrackWriterThread start(std::string name, const TrackWriterBody& body, TrackWriterInputs inputs);

  // Waits for the thread. None when its body ended by a panic.
  std::optional<support::Result<TrackWriterReport>> join();

 private:
  struct Slot {
    std::optional<support::Result<TrackWriterReport>> result;
  };
  support::ThreadHandle thread_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace hesk::meeting
