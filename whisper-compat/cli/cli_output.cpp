// The text and JSON outputs of whisper-cli.

#include "whisper-compat/cli/cli_run.h"

#include "whisper-compat/cli/cli_formats.h"

#include "whisper.h"

#include <cinttypes>
#include <cstring>
#include <sstream>
#include <string>

namespace whisper_cli {
namespace {

// Only the quote and the backslash are escaped; other bytes pass as they are.
std::string json_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Writes members one per line with tab indentation.
class JsonWriter {
 public:
  // A null name is for the root and for array elements, which have no key.
  void open_object(const char* name) { open(name, '{'); }
  void open_array(const char* name) { open(name, '['); }
  // The caller passes the bracket that matches the last open one; the writer does not keep track
  // of kinds. Depth drops first so that the bracket lines up with the line that opened it.
  void close(char bracket) {
    --depth_;
    text_ += "\n" + indent() + bracket;
    first_ = false;
  }
  // The raw text goes in unchanged, so strings must come through json_quoted while numbers and
  // true or false are passed bare.
  void value(const char* name, const std::string& raw) {
    separate();
    text_ += indent() + "\"" + name + "\": " + raw;
  }
  const std::string& text() const { return text_; }

 private:
  void open(const char* name, char bracket) {
    separate();
    text_ += indent();
    if (name != nullptr) {
      text_ += "\"" + std::string(name) + "\": ";
    }
    text_ += bracket;
    ++depth_;
    // The first member of the new container must not be preceded by a comma.
    first_ = true;
  }
  // Ends the previous line, with a comma if a sibling came before. At depth 0 it adds nothing, so
  // the document starts with the root bracket.
  void separate() {
    if (depth_ > 0) {
      text_ += first_ ? "\n" : ",\n";
    }
    first_ = false;
  }
  std::string indent() const { return std::string(static_cast<std::size_t>(depth_), '\t'); }

  std::string text_;
  // Number of open brackets. It must not go below zero, because indent() casts it to an unsigned
  // length.
  int depth_ = 0;
  // True until the innermost open container has a member. One flag serves all levels: after a
  // close, the parent has at least the container just closed.
  bool first_ = true;
};

// Tells whether the text stops partway through a UTF-8 character. The bytes E2 82 give one
// continuation byte where two are expected, so true; E2 82 AC is complete, so false. Empty text,
// or continuation bytes with no lead byte, gives false.
bool ends_inside_character(const std::string& text) {
  // Counts the continuation bytes at the end against the length the lead byte announces.
  int continuation = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const auto byte = static_cast<unsigned char>(*it);
    if ((byte & 0xC0) == 0x80) {
      ++continuation;
      continue;
    }
    const int expected = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    return continuation < expected;
  }
  return false;
}

// Writes the same range twice, as clock text and in milliseconds: 150 ticks are "00:00:01,500" and
// 1500. The members land in whichever object the caller has open.
void write_times(JsonWriter& w, std::int64_t t0, std::int64_t t1) {
  w.open_object("timestamps");
  w.value("from", json_quoted(clock_text(t0, ',')));
  w.value("to", json_quoted(clock_text(t1, ',')));
  w.close('}');
  w.open_object("offsets");
  w.value("from", std::to_string(t0 * 10));
  w.value("to", std::to_string(t1 * 10));
  w.close('}');
}

// A token can hold just part of a multi-byte character. Such tokens are merged with those after
// them into one entry, so that a character is not cut between two JSON strings. The entry takes
// its id, probability and t_dtw from the first token and its end time from the last one that has a
// time.
void write_tokens(JsonWriter& w, whisper_context* ctx, int segment) {
  w.open_array("tokens");
  const int n = whisper_full_n_tokens(ctx, segment);
  for (int i = 0; i < n;) {
    const whisper_token_data first = whisper_full_get_token_data(ctx, segment, i);
    std::string text = whisper_full_get_token_text(ctx, segment, i);
    std::int64_t t1 = first.t1;
    int j = i + 1;
    // The bound on j ends the merge at the segment's last token, even if the character is still
    // incomplete.
    while (j < n && ends_inside_character(text)) {
      const whisper_token_data next = whisper_full_get_token_data(ctx, segment, j);
      text += whisper_full_get_token_text(ctx, segment, j);
      if (next.t1 >= 0) {
        t1 = next.t1;
      }
      ++j;
    }
    w.open_object(nullptr);
    w.value("text", json_quoted(text));
    // Negative times mean that the token has none, so the entry leaves both time objects out.
    if (first.t0 >= 0 && t1 >= 0) {
      write_times(w, first.t0, t1);
    }
    w.value("id", std::to_string(first.id));
    w.value("p", number(static_cast<double>(first.p)));
    w.value("t_dtw", number(static_cast<double>(first.t_dtw)));
    w.close('}');
    // Continues after the merged tokens; j is at least i + 1, so the loop moves on.
    i = j;
  }
  w.close(']');
}

}  // namespace

// Shared by the token entries here and the score file; 0.98765432 becomes "0.987654".
std::string number(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// Builds the document in one pass, so each open call needs its close in the right order. The
// "params" object repeats what the caller passed, while "result" holds the language id stored by
// the run; the two differ when the language was "auto". With `full`, each segment also gets its
// tokens.
std::string json_document(whisper_context* ctx, const std::string& model_path, const std::string& language,
                          bool translate, bool full) {
  JsonWriter w;
  w.open_object(nullptr);
  w.value("systeminfo", json_quoted(whisper_print_system_info()));
  w.open_object("model");
  w.value("type", json_quoted(whisper_model_type_readable(ctx)));
  w.value("multilingual", whisper_is_multilingual(ctx) != 0 ? "true" : "false");
  w.value("vocab", std::to_string(whisper_model_n_vocab(ctx)));
  w.open_object("audio");
  w.value("ctx", std::to_string(whisper_model_n_audio_ctx(ctx)));
  w.value("state", std::to_string(whisper_model_n_audio_state(ctx)));
  w.value("head", std::to_string(whisper_model_n_audio_head(ctx)));
  w.value("layer", std::to_string(whisper_model_n_audio_layer(ctx)));
  w.close('}');
  w.open_object("text");
  w.value("ctx", std::to_string(whisper_model_n_text_ctx(ctx)));
  w.value("state", std::to_string(whisper_model_n_text_state(ctx)));
  w.value("head", std::to_string(whisper_model_n_text_head(ctx)));
  w.value("layer", std::to_string(whisper_model_n_text_layer(ctx)));
  w.close('}');
  w.value("mels", std::to_string(whisper_model_n_mels(ctx)));
  w.value("ftype", std::to_string(whisper_model_ftype(ctx)));
  w.close('}');
  w.open_object("params");
  w.value("model", json_quoted(model_path));
  w.value("language", json_quoted(language));
  w.value("translate", translate ? "true" : "false");
  w.close('}');
  w.open_object("result");
  const char* code = whisper_lang_str(whisper_full_lang_id(ctx));
  // An id without a known code gives a null pointer, written as an empty string.
  w.value("language", json_quoted(code == nullptr ? "" : code));
  w.close('}');
  w.open_array("transcription");
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    w.open_object(nullptr);
    write_times(w, whisper_full_get_segment_t0(ctx, i), whisper_full_get_segment_t1(ctx, i));
    w.value("text", json_quoted(whisper_full_get_segment_text(ctx, i)));
    if (full) {
      write_tokens(w, ctx, i);
    }
    w.close('}');
  }
  w.close(']');
  w.close('}');
  return w.text() + "\n";
}

std::string text_document(whisper_context* ctx) {
  std::string out;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    const char* text = whisper_full_get_segment_text(ctx, i);
    // Same trimming as for the LRC lines: leading spaces and tabs only, so a blank segment leaves
    // an empty line.
    while (*text == ' ' || *text == '\t') {
      ++text;
    }
    out += text;
    out += "\n";
  }
  return out;
}

}  // namespace whisper_cli
