#pragma once
// The result files of whisper-cli besides text and JSON: subtitles (SRT, WebVTT), CSV, LRC
// lyrics, the token scores and the karaoke script. Each is built from the context's default
// state; segment texts lose their leading blanks as in the text file.

#include <cstdint>
#include <string>

struct whisper_context;

namespace whisper_cli {

// "HH:MM:SS<separator>mmm" of a time in ticks.
std::string clock_text(std::int64_t ticks, char separator);

// A float as the C++ stream writes it by default (six significant digits).
std::string number(double value);

// Numbered cues from 1, "HH:MM:SS,mmm --> HH:MM:SS,mmm", the text and an empty line.
std::string srt_document(whisper_context* ctx);

// "WEBVTT", an empty line, then cues "HH:MM:SS.mmm --> HH:MM:SS.mmm", the text and an empty line.
std::string vtt_document(whisper_context* ctx);

// A "start,end,text" header, then one row per segment: times in milliseconds and the text in
// double quotes (a quote inside it doubled).
std::string csv_document(whisper_context* ctx);

// A "[by:whisper-cli]" tag, then one "[mm:ss.xx]text" line per segment (minutes not wrapped).
std::string lrc_document(whisper_context* ctx);

// One line per token of every segment: its text, a tab and its probability.
std::string score_document(whisper_context* ctx);

// A bash script that has ffmpeg draw each segment on a black strip over the audio, the tokens
// spoken so far highlighted, into `video_path`. Every path and text is quoted for the shell and
// escaped for ffmpeg's filter syntax, so no transcript text can run as a command.
std::string karaoke_script(whisper_context* ctx, const std::string& audio_path, const std::string& video_path,
                           const std::string& font_path, double duration_s);

}  // namespace whisper_cli
