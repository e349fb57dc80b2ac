#pragma once
// The desktop program's face of the speech engine: owned handles with automatic release, fully
// copied transcripts and typed errors. Nothing here hands out a raw engine pointer or status.
//
//   auto model = EngineModel::load(path);           // shared by every user of the model
//   auto session = EngineSession::open(*model);     // one per transcription
//   auto transcript = session->run(samples, "en-US");
//
// Runs on one model are serialised by the model's lock, so several threads may share a model.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct transcribe_model;
struct transcribe_session;

namespace transcribe::binding {

// The engine version these bindings were written for.
inline constexpr std::string_view kBindingVersion = "0.1.3";

// One segment, word or token: its text and the engine's raw fields for its kind.
//   segment: t0_ms, t1_ms, {word_begin, n_words, token_begin, n_tokens}
//   word:    t0_ms, t1_ms, {segment, token_begin, n_tokens, 0}
//   token:   t0_ms, t1_ms, {id, bits of p, segment, word}
struct TranscriptItem {
  std::string text;
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::array<std::int32_t, 4> fields{};

  bool operator==(const TranscriptItem&) const = default;
};

struct TranscriptTimings {
  float load_ms = 0;
  float frontend_ms = 0;
  float encode_ms = 0;
  float decode_ms = 0;

  bool operator==(const TranscriptTimings&) const = default;
};

struct Transcript {
  std::string text;
  std::optional<std::string> language;  // absent when the engine reports none
  std::vector<TranscriptItem> segments;
  std::vector<TranscriptItem> words;
  std::vector<TranscriptItem> tokens;
  TranscriptTimings timings;
  std::int32_t timestamp_kind = 0;  // 0-4

  bool operator==(const Transcript&) const = default;
};

enum class EngineErrorKind {
  InvalidArgument,
  NotImplemented,
  ModelNotFound,
  ModelLoad,
  OutOfMemory,
  Backend,
  Unsupported,
  AbiMismatch,
  InputTooLong,
  Aborted,
  Truncated,
  VersionMismatch,
  InteriorNul,
  Busy,
  Other,
};

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Other;
  std::string detail;
  // Aborted and Truncated runs: what was decoded before the run stopped.
  std::optional<Transcript> partial;

  // The text shown to people, e.g. "model file not found: load /m.gguf: file not found (status 3)".
  std::string to_string() const;
};

// The error for a non-zero status: the detail joins the message context, the engine's status text
// and number ("run: invalid argument (status 1)").
EngineError status_error(std::int32_t status, std::string_view message);

// Nothing for 0, else status_error.
std::expected<void, EngineError> check_status(std::int32_t status, std::string_view message);

// The longest prefix of digits and dots, without trailing dots ("0.1.3-rc1" gives "0.1.3").
std::string base_version(std::string_view version);

// Compares the engine's base version with the bindings' once per process; the kept error text,
// or nothing when they match.
std::optional<std::string> check_library_version();

// The bytes up to the NUL as UTF-8, every ill-formed sequence replaced by U+FFFD; null gives "".
std::string cstr_to_string(const char* text);

// Copies the session's last result.
Transcript read_transcript(const transcribe_session* session);

class EngineSession;

// A loaded model, shared: the model is freed when the last handle (or session) lets go.
class EngineModel {
 public:
  // backend: the engine's back-end request (0 automatic); gpu_device: 0 lets the engine choose.
  static std::expected<EngineModel, EngineError> load(std::string_view path, std::int32_t backend = 0,
                                                      std::int32_t gpu_device = 0);

  std::string architecture() const;
  std::string backend_name() const;

 private:
  friend class EngineSession;
  friend struct EngineModelAccess;
  struct Shared;
  explicit EngineModel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// One session on a model; used by one thread at a time.
class EngineSession {
 public:
  static std::expected<EngineSession, EngineError> open(const EngineModel& model);

  // Recognises 16 kHz mono samples; language is a code such as "en-US", or none for the model's
  // own behaviour.
  std::expected<Transcript, EngineError> run(std::span<const float> pcm,
                                             std::optional<std::string_view> language = std::nullopt);

 private:
  struct SessionFree {
    void operator()(transcribe_session* session) const noexcept;
  };
  EngineSession(std::shared_ptr<EngineModel::Shared> model, transcribe_session* session)
      : model_(std::move(model)), session_(session) {}
  // Declared first so it is released last: the model outlives its session.
  std::shared_ptr<EngineModel::Shared> model_;
  std::unique_ptr<transcribe_session, SessionFree> session_;
};

namespace detail {

// The sample count as the engine takes it, or InvalidArgument above 2,147,483,647.
std::expected<std::int32_t, EngineError> checked_sample_count(std::size_t count);

// Tests: the version text the check compares (null: the engine's own) and a fresh check.
void set_engine_version_for_testing(const char* version);

// Tests: what a stream started on the model would set.
void set_stream_active_for_testing(const EngineModel& model, bool active);

}  // namespace detail

}  // namespace transcribe::binding
