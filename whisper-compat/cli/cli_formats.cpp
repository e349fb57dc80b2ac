/*
 * Turns the results of a finished whisper run into the contents of the result files, as strings;
 * nothing here opens or writes a file. Each document builder walks the context's segments by index
 * and reads them from its default state, so it must run after transcription and before the next
 * run on that context. Times arrive in ticks of 10 ms and become clock text, milliseconds or
 * seconds as the format asks. The karaoke script goes furthest: it builds one chain of ffmpeg
 * filters from token times, escapes each value for the filter syntax and then quotes whole
 * arguments for the shell.
 */
#include "whisper-compat/cli/cli_formats.h"

#include "whisper.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace whisper_cli {
namespace {

// The lyrics lines start at their tag; subtitle cues and table fields keep the text as decoded.
std::string trimmed_segment_text(whisper_context* ctx, int i) {
  const char* text = whisper_full_get_segment_text(ctx, i);
  // The loop stops at the terminating zero too, so a segment of blanks gives an empty string.
  while (*text == ' ' || *text == '\t') {
    ++text;
  }
  return text;
}

// The separator goes before the milliseconds: SRT passes a comma, WebVTT a dot.
std::string cue_times(whisper_context* ctx, int i, char separator) {
  return clock_text(whisper_full_get_segment_t0(ctx, i), separator) + " --> " +
         clock_text(whisper_full_get_segment_t1(ctx, i), separator);
}

// A single-quoted shell word: only the quote itself needs care.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// A value inside one filter's options, then that filter inside the graph: two levels of
// backslash escapes. Line breaks become spaces.
std::string filter_value(const std::string& text) {
  std::string option;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
    // First level: a bare colon would end the option's value.
    if (c == '\\' || c == '\'' || c == ':') {
      option.push_back('\\');
    }
    option.push_back(c);
  }
  std::string graph;
  for (char c : option) {
    // Second level: it also escapes the backslashes added above, so a quote becomes \' and then
    // \\\', and a:b becomes a\:b and then a\\:b.
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') {
      graph.push_back('\\');
    }
    graph.push_back(c);
  }
  return graph;
}

// Seconds with two decimals lose nothing, as a tick is a hundredth: 1234 gives "12.34".
std::string seconds_text(std::int64_t ticks) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(ticks) / 100.0);
  return buffer;
}

// One filter that shows the text between two times. The commas inside between() are escaped
// because a bare one would end the filter, and expansion=none makes ffmpeg take percent signs in
// the text literally. The colour goes in unescaped, so it must be a plain colour name.
std::string drawtext(const std::string& font, const std::string& text, const char* colour, std::int64_t from,
                     std::int64_t to) {
  return "drawtext=fontfile=" + filter_value(font) + ":expansion=none:fontsize=24:fontcolor=" + colour +
         ":x=20:y=(h-text_h)/2:text=" + filter_value(text) + ":enable=between(t\\," + seconds_text(from) + "\\," +
         seconds_text(to) + ")";
}

}  // namespace

// Peels off hours, minutes and seconds in turn, leaving milliseconds: 372512 ticks are 3725120 ms,
// which gives "01:02:05,120" with a comma. Hours from 100 up simply take more digits.
std::string clock_text(std::int64_t ticks, char separator) {
  std::int64_t ms = ticks * 10;
  const std::int64_t hours = ms / 3600000;
  ms -= hours * 3600000;
  const std::int64_t minutes = ms / 60000;
  ms -= minutes * 60000;
  const std::int64_t seconds = ms / 1000;
  ms -= seconds * 1000;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%c%03" PRId64, hours, minutes, seconds,
                separator, ms);
  return buffer;
}

std::string srt_document(whisper_context* ctx) {
  std::string out;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    out +=
        std::to_string(i + 1) + "\n" + cue_times(ctx, i, ',') + "\n" + whisper_full_get_segment_text(ctx, i) + "\n\n";
  }
  return out;
}

std::string vtt_document(whisper_context* ctx) {
  // The header stands even when there are no segments.
  std::string out = "WEBVTT\n\n";
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    out += cue_times(ctx, i, '.') + "\n" + whisper_full_get_segment_text(ctx, i) + "\n\n";
  }
  return out;
}

std::string csv_document(whisper_context* ctx) {
  std::string out = "start,end,text\n";
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    std::string quoted = "\"";
    for (char c : std::string_view(whisper_full_get_segment_text(ctx, i))) {
      // The text say "hi" becomes "say ""hi""", so commas and line breaks in it stay inside one
      // field.
      quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    quoted += "\"";
    out += std::to_string(whisper_full_get_segment_t0(ctx, i) * 10) + "," +
           std::to_string(whisper_full_get_segment_t1(ctx, i) * 10) + "," + quoted + "\n";
  }
  return out;
}

std::string lrc_document(whisper_context* ctx) {
  std::string out = "[by:whisper-cli]\n";
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    const std::int64_t ticks = whisper_full_get_segment_t0(ctx, i);
    char tag[48];
    // Integer division splits the ticks: 6543 gives 1 minute, 65 % 60 = 5 seconds and 43
    // hundredths, so [01:05.43].
    std::snprintf(tag, sizeof tag, "[%02" PRId64 ":%02" PRId64 ".%02" PRId64 "]", ticks / 6000, ticks / 100 % 60,
                  ticks % 100);
    out += tag + trimmed_segment_text(ctx, i) + "\n";
  }
  return out;
}

std::string score_document(whisper_context* ctx) {
  std::string out;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    // Special tokens are listed as well; there is no filter by id as in the karaoke script.
    for (int j = 0; j < whisper_full_n_tokens(ctx, i); ++j) {
      out += std::string(whisper_full_get_token_text(ctx, i, j)) + "\t" +
             number(static_cast<double>(whisper_full_get_token_p(ctx, i, j))) + "\n";
    }
  }
  return out;
}

std::string karaoke_script(whisper_context* ctx, const std::string& audio_path, const std::string& video_path,
                           const std::string& font_path, double duration_s) {
  const whisper_token eot = whisper_token_eot(ctx);
  std::string filters;
  // Filters joined by commas form a chain in which later ones draw over earlier ones, so the order
  // of the calls matters.
  auto add = [&](const std::string& filter) { filters += (filters.empty() ? "" : ", ") + filter; };
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    const std::int64_t seg_t0 = whisper_full_get_segment_t0(ctx, i);
    const std::int64_t seg_t1 = whisper_full_get_segment_t1(ctx, i);
    // The text tokens, each shown from its start until the next one starts.
    struct Word {
      std::string shown;  // the segment's text up to and including this token
      std::int64_t from;
    };
    std::vector<Word> words;
    std::string shown;
    for (int j = 0; j < whisper_full_n_tokens(ctx, i); ++j) {
      const whisper_token_data token = whisper_full_get_token_data(ctx, i, j);
      // Ids from end-of-text upwards are special tokens such as timestamps, not spoken text.
      if (token.id >= eot) {
        continue;
      }
      shown += whisper_full_get_token_text(ctx, i, j);
      // Blanks are cut from the whole text so far, not from each token, which keeps the spaces
      // between words.
      const std::size_t start = shown.find_first_not_of(" \t");
      words.push_back(
          {start == std::string::npos ? std::string() : shown.substr(start), token.t0 >= 0 ? token.t0 : seg_t0});
    }
    // The last entry holds the full text, so if it is blank the segment has nothing to draw.
    if (words.empty() || words.back().shown.empty()) {
      continue;
    }
    // The grey line goes first; the green prefixes start at the same position and cover it from
    // the left.
    add(drawtext(font_path, words.back().shown, "gray", seg_t0, seg_t1));
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (words[k].shown.empty()) {
        continue;
      }
      // With tokens starting at 100 and 140 and a segment end of 200, the first prefix shows from
      // 1.00 to 1.40 s and the second from 1.40 to 2.00 s.
      const std::int64_t until = k + 1 < words.size() ? words[k + 1].from : seg_t1;
      add(drawtext(font_path, words[k].shown, "lightgreen", words[k].from, until));
    }
  }
  if (filters.empty()) {
    // ffmpeg's null filter passes frames through unchanged, so -vf still gets a valid graph.
    filters = "null";
  }
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.2f", duration_s);
  return "#!/bin/bash\n\nffmpeg -i " + shell_quoted(audio_path) + " -f lavfi -i " +
         shell_quoted(std::string("color=size=1200x120:duration=") + duration + ":rate=25:color=black") + " -vf " +
         shell_quoted(filters) + " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -y " + shell_quoted(video_path) +
         "\n";
}

}  // namespace whisper_cli
