/*
 * Wraps the engine's C functions in owned handles, copied results and typed errors. A load checks
 * the library version, then the path, and only then calls the engine; sessions opened on the model
 * share its ownership. A run holds the model's lock for the engine call and copies the result out
 * afterwards. Status codes pass through status_error, which adds the kind, the caller's context
 * and the engine's own text. The version outcome is process-wide behind its own mutex, while the
 * run lock and stream flag belong to each model.
 */
#include "speech-engine/binding/engine_binding.h"

#include "speech-engine/binding/detail/utf8_lossy.h"
#include "speech-engine/include/transcribe.h"
#include "support/base/result.h"

#include <bit>
#include <cstring>
#include <limits>
#include <mutex>

namespace transcribe::binding {

// Held through a shared_ptr by model handles and sessions alike, so the destructor runs once, when
// the last of them goes. Copying is deleted because two copies would free the same model.
struct EngineModel::Shared {
  explicit Shared(transcribe_model* m) : model(m) {}
  ~Shared() { transcribe_model_free(model); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  transcribe_model* model;
  std::mutex mutex;            // serialises runs against each other and against stream starts
  bool stream_active = false;  // guarded by mutex
};

namespace {

// Several statuses may fold into one kind. A code not listed, such as 19 or -3, becomes Other
// rather than failing, and status_error keeps its number in the detail.
EngineErrorKind kind_of_status(std::int32_t status) {
  switch (status) {
    case TRANSCRIBE_ERR_INVALID_ARGUMENT:
    case TRANSCRIBE_ERR_SAMPLE_RATE_MISMATCH: return EngineErrorKind::InvalidArgument;
    case TRANSCRIBE_ERR_NOT_IMPLEMENTED: return EngineErrorKind::NotImplemented;
    case TRANSCRIBE_ERR_FILE_NOT_FOUND: return EngineErrorKind::ModelNotFound;
    case TRANSCRIBE_ERR_GGUF_LOAD:
    case TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE:
    case TRANSCRIBE_ERR_UNSUPPORTED_VARIANT: return EngineErrorKind::ModelLoad;
    case TRANSCRIBE_ERR_OUT_OF_MEMORY: return EngineErrorKind::OutOfMemory;
    case TRANSCRIBE_ERR_BACKEND: return EngineErrorKind::Backend;
    case TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE:
    case TRANSCRIBE_ERR_UNSUPPORTED_TASK:
    case TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS:
    case TRANSCRIBE_ERR_PNC_UNSUPPORTED:
    case TRANSCRIBE_ERR_ITN_UNSUPPORTED: return EngineErrorKind::Unsupported;
    case TRANSCRIBE_ERR_ABORTED: return EngineErrorKind::Aborted;
    case TRANSCRIBE_ERR_STRUCT_SIZE: return EngineErrorKind::AbiMismatch;
    case TRANSCRIBE_ERR_AUDIO_TOO_LONG: return EngineErrorKind::InputTooLong;
    case TRANSCRIBE_ERR_OUTPUT_TRUNCATED: return EngineErrorKind::Truncated;
    default: return EngineErrorKind::Other;
  }
}

EngineError error(EngineErrorKind kind, std::string detail) {
  return EngineError{kind, std::move(detail), std::nullopt};
}

// The text as a C string, or InteriorNul when a NUL byte would cut it short.
std::expected<std::string, EngineError> to_c_string(std::string_view text) {
  // The engine reads up to the first NUL, so "a\0b" would silently be taken as "a". It is refused
  // instead.
  if (text.find('\0') != std::string_view::npos) {
    std::string shown;
    for (char c : text) {
      shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    // The NUL is shown as a backslash and a zero. The lossy pass matters for a language, which
    // arrives here without the UTF-8 check that a path has had.
    return std::unexpected(error(EngineErrorKind::InteriorNul, detail::utf8_lossy(shown)));
  }
  return std::string(text);
}

// The mutex guards the other members. Once done is set, error holds the final outcome, and an
// empty error means the versions matched.
struct VersionCheck {
  std::mutex mutex;
  bool done = false;
  std::optional<std::string> error;
  const char* version_override = nullptr;
};

// A function-local static is built on first use, and the language makes that thread-safe. The
// check and the test hook share this one instance.
VersionCheck& version_check() {
  static VersionCheck instance;
  return instance;
}

// The kind selects the union member to read: 0 segment, 1 word, anything else token. It must be
// the kind the record was fetched as in read_items, or the fields are read from the wrong member.
TranscriptItem item_from(const transcribe_item& raw, int kind) {
  TranscriptItem item;
  item.text = cstr_to_string(raw.text);
  switch (kind) {
    case 0:
      item.t0_ms = raw.u.segment.t0_ms;
      item.t1_ms = raw.u.segment.t1_ms;
      item.fields = {raw.u.segment.word_begin, raw.u.segment.n_words, raw.u.segment.token_begin,
                     raw.u.segment.n_tokens};
      break;
    case 1:
      item.t0_ms = raw.u.word.t0_ms;
      item.t1_ms = raw.u.word.t1_ms;
      item.fields = {raw.u.word.segment, raw.u.word.token_begin, raw.u.word.n_tokens, 0};
      break;
    default:
      item.t0_ms = raw.u.token.t0_ms;
      item.t1_ms = raw.u.token.t1_ms;
      // The float travels as its bit pattern, so the integer array keeps it exactly: 0.25f is
      // stored as 0x3E800000. Readers need a bit_cast back to float, not a numeric conversion.
      item.fields = {raw.u.token.id, std::bit_cast<std::int32_t>(raw.u.token.p), raw.u.token.segment, raw.u.token.word};
      break;
  }
  return item;
}

std::vector<TranscriptItem> read_items(const transcribe_session* session, std::int32_t count, int kind) {
  std::vector<TranscriptItem> items;
  // A negative count must stop here: cast to size_t, -1 would ask for an enormous reservation.
  if (count < 1) {
    return items;
  }
  items.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    transcribe_item raw;
    // Initialised afresh for each index, so a failed fetch cannot repeat the previous item.
    transcribe_item_init(&raw);
    // A failed fetch leaves a zeroed record, which reads as an empty item.
    if (kind == 0) {
      transcribe_result_get_segment(session, i, &raw);
    } else if (kind == 1) {
      transcribe_result_get_word(session, i, &raw);
    } else {
      transcribe_result_get_token(session, i, &raw);
    }
    items.push_back(item_from(raw, kind));
  }
  return items;
}

}  // namespace

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new kind. The return after it covers values outside the enumeration. Other has no prefix of its
// own.
std::string EngineError::to_string() const {
  switch (kind) {
    case EngineErrorKind::InvalidArgument: return "invalid argument: " + detail;
    case EngineErrorKind::NotImplemented: return "not implemented by this model: " + detail;
    case EngineErrorKind::ModelNotFound: return "model file not found: " + detail;
    case EngineErrorKind::ModelLoad: return "model load failed: " + detail;
    case EngineErrorKind::OutOfMemory: return "out of memory: " + detail;
    case EngineErrorKind::Backend: return "backend error: " + detail;
    case EngineErrorKind::Unsupported: return "unsupported request: " + detail;
    case EngineErrorKind::AbiMismatch: return "ABI struct-size mismatch: " + detail;
    case EngineErrorKind::InputTooLong: return "input too long: " + detail;
    case EngineErrorKind::Aborted: return "operation aborted: " + detail;
    case EngineErrorKind::Truncated: return "output truncated before end-of-stream: " + detail;
    case EngineErrorKind::VersionMismatch: return "native library version mismatch: " + detail;
    case EngineErrorKind::InteriorNul: return "string contains an interior NUL byte: " + detail;
    case EngineErrorKind::Busy: return "model busy: " + detail;
    case EngineErrorKind::Other: return detail;
  }
  return detail;
}

EngineError status_error(std::int32_t status, std::string_view message) {
  const std::string text = transcribe_status_str(status);
  const std::string number = "(status " + std::to_string(status) + ")";
  // An empty message drops the leading context and its colon, so status 2 alone reads "not
  // implemented (status 2)".
  std::string detail = message.empty() ? text + " " + number : std::string(message) + ": " + text + " " + number;
  return error(kind_of_status(status), std::move(detail));
}

std::expected<void, EngineError> check_status(std::int32_t status, std::string_view message) {
  if (status == TRANSCRIBE_OK) {
    return {};
  }
  return std::unexpected(status_error(status, message));
}

std::string base_version(std::string_view version) {
  std::size_t end = 0;
  while (end < version.size() && ((version[end] >= '0' && version[end] <= '9') || version[end] == '.')) {
    ++end;
  }
  // For "0.1.3.." the scan above stops at 7 and this steps back to 5, leaving "0.1.3". A text like
  // "v0.1.3" stops at 0 and gives an empty base.
  while (end > 0 && version[end - 1] == '.') {
    --end;
  }
  return std::string(version.substr(0, end));
}

// The lock is held through the comparison, so simultaneous first loads wait for one outcome. Later
// calls return the kept text, which is why a mismatch fails each load and not just the first.
std::optional<std::string> check_library_version() {
  VersionCheck& check = version_check();
  std::lock_guard lock(check.mutex);
  if (!check.done) {
    check.done = true;
    const char* engine = check.version_override != nullptr ? check.version_override : transcribe_version();
    // A null version becomes empty text, whose base differs from the bindings' and so counts as a
    // mismatch.
    const std::string engine_text = engine != nullptr ? engine : "";
    if (base_version(engine_text) != base_version(kBindingVersion)) {
      check.error = "loaded transcribe library is " + engine_text + ", but these bindings were generated for " +
                    base_version(kBindingVersion) + " (base versions must match pre-1.0)";
    }
  }
  return check.error;
}

// Null is tested first because building a string_view from a null pointer is undefined.
std::string cstr_to_string(const char* text) { return text == nullptr ? std::string() : detail::utf8_lossy(text); }

// Texts and lists are copied into owned storage, so the transcript stays intact when the session
// runs again or is freed.
Transcript read_transcript(const transcribe_session* session) {
  Transcript transcript;
  const std::int32_t n_segments = transcribe_result_n_segments(session);
  const std::int32_t n_words = transcribe_result_n_words(session);
  const std::int32_t n_tokens = transcribe_result_n_tokens(session);
  transcript.text = cstr_to_string(transcribe_result_text(session));
  std::string language = cstr_to_string(transcribe_result_language(session));
  // An empty language means none was reported, and the optional stays unset instead of holding "".
  if (!language.empty()) {
    transcript.language = std::move(language);
  }
  transcript.segments = read_items(session, n_segments, 0);
  transcript.words = read_items(session, n_words, 1);
  transcript.tokens = read_items(session, n_tokens, 2);
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  transcribe_result_timings(session, &timings);
  transcript.timings = {timings.load_ms, timings.frontend_ms, timings.encode_ms, timings.decode_ms};
  const std::int32_t kind = transcribe_result_timestamp_kind(session);
  // Values outside 0 to 4 fall back to 0, which keeps the range the header promises: a 7 is read
  // as 0.
  transcript.timestamp_kind = kind >= 0 && kind <= 4 ? kind : 0;
  return transcript;
}

// The checks run from the general to the particular: version, UTF-8, NUL, then the engine. The
// first three return before any model is created, so nothing needs undoing.
std::expected<EngineModel, EngineError> EngineModel::load(std::string_view path, std::int32_t backend,
                                                          std::int32_t gpu_device) {
  if (std::optional<std::string> mismatch = check_library_version()) {
    return std::unexpected(error(EngineErrorKind::VersionMismatch, *mismatch));
  }
  if (!detail::is_valid_utf8(path)) {
    return std::unexpected(error(EngineErrorKind::InvalidArgument, "non-UTF-8 path: " + detail::utf8_lossy(path)));
  }
  TRY_ASSIGN(auto c_path, to_c_string(path));
  transcribe_model_params params;
  // Defaults first, then the caller's two choices on top.
  transcribe_model_params_init(&params);
  params.backend = backend;
  params.gpu_device = gpu_device;
  // Made first, so a loaded model always has its owner.
  auto shared = std::make_shared<Shared>(nullptr);
  // The engine writes its pointer straight into the owner, so there is no moment when a loaded
  // model is held by a bare local.
  const transcribe_status status = transcribe_model_load_file(c_path.c_str(), &params, &shared->model);
  TRY(check_status(status, "load " + c_path));
  return EngineModel(std::move(shared));
}

std::string EngineModel::architecture() const { return cstr_to_string(transcribe_model_architecture(shared_->model)); }

std::string EngineModel::backend_name() const { return cstr_to_string(transcribe_model_backend_name(shared_->model)); }

// The unique_ptr's deleter. It is called only for a non-null session, so a moved-from
// EngineSession frees nothing.
void EngineSession::SessionFree::operator()(transcribe_session* session) const noexcept {
  transcribe_session_free(session);
}

std::expected<EngineSession, EngineError> EngineSession::open(const EngineModel& model) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  transcribe_session* session = nullptr;
  const transcribe_status status = transcribe_session_init(model.shared_->model, &params, &session);
  TRY(check_status(status, "session init"));
  // Copies the shared_ptr, so the session keeps the model loaded even after the caller drops its
  // EngineModel.
  return EngineSession(model.shared_, session);
}

std::expected<Transcript, EngineError> EngineSession::run(std::span<const float> pcm,
                                                          std::optional<std::string_view> language) {
  // Arguments are checked and converted before the lock is taken, so a bad call fails without
  // waiting for another run.
  TRY_ASSIGN(auto n_samples, detail::checked_sample_count(pcm.size()));
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // Declared outside the if because params.language points into this string until transcribe_run
  // returns.
  std::optional<std::string> c_language;
  if (language) {
    TRY_ASSIGN(c_language, to_c_string(*language));
    params.language = c_language->c_str();
  }
  transcribe_status status = TRANSCRIBE_OK;
  {
    // The flag test and the run share one lock; released in between, a stream could start after
    // the test. Reading the result needs no lock, since it lies in the session, which one thread
    // uses at a time.
    std::lock_guard lock(model_->mutex);
    if (model_->stream_active) {
      return std::unexpected(
          error(EngineErrorKind::Busy, "a stream is active on this model; finish or drop it before run()"));
    }
    status = transcribe_run(session_.get(), pcm.data(), n_samples, &params);
  }
  // Only these two statuses attach a partial transcript. Other failures, such as audio that is too
  // long, return the error alone.
  if (status == TRANSCRIBE_ERR_ABORTED || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
    EngineError failure = status_error(status, "run");
    failure.partial = read_transcript(session_.get());
    return std::unexpected(std::move(failure));
  }
  TRY(check_status(status, "run"));
  return read_transcript(session_.get());
}

namespace detail {

std::expected<std::int32_t, EngineError> checked_sample_count(std::size_t count) {
  // 2147483647 passes and 2147483648 is refused; the cast below would turn the latter into a
  // negative count.
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(
        error(EngineErrorKind::InvalidArgument, "length " + std::to_string(count) + " exceeds i32::MAX"));
  }
  return static_cast<std::int32_t>(count);
}

// Clearing done and error matters as much as the override, or the next check would return the
// earlier outcome. The pointer is kept, not copied, so the text must outlive the checks that use
// it.
void set_engine_version_for_testing(const char* version) {
  VersionCheck& check = version_check();
  std::lock_guard lock(check.mutex);
  check.version_override = version;
  check.done = false;
  check.error.reset();
}

}  // namespace detail

// The friend declaration in EngineModel names this struct in transcribe::binding. Moved into an
// anonymous namespace it would be a different type without access to shared_.
struct EngineModelAccess {
  static void set_stream_active(const EngineModel& model, bool active) {
    // The same mutex that run holds, so the flag can only change between runs.
    std::lock_guard lock(model.shared_->mutex);
    model.shared_->stream_active = active;
  }
};

namespace detail {

void set_stream_active_for_testing(const EngineModel& model, bool active) {
  EngineModelAccess::set_stream_active(model, active);
}

}  // namespace detail

}  // namespace transcribe::binding
