/*
 * Holds the fixed instructions for two model passes and wraps a raw transcript in the clean-up's
 * user message. The wording is tied to the code that reads the replies: the clean-up expects bare
 * text of similar length, and the transliteration expects one numbered line per segment.
 */
#pragma once
// The language-model prompts of the transcript clean-up and transliteration passes, and the
// clean-up's user message around a raw transcript.

#include <string>
#include <string_view>

namespace hesk::meeting {

// Asking to keep the level of detail matters beyond style, since a reply that summarises below
// half of the raw word count is refused. Fences or a leading label are stripped if the model adds
// them despite the last rule.
inline constexpr std::string_view kCleanupSystemPrompt =
    "You are a meeting transcript cleanup engine.\n"
    "\n"
    "Clean automatic speech recognition output into a readable meeting transcript.\n"
    "\n"
    "Rules:\n"
    "- Correct obvious ASR mistakes only when the surrounding context supports the correction.\n"
    "- Preserve the speaker's meaning, uncertainty, order, and level of detail.\n"
    "- Output in Roman/Latin script (Hinglish). If any text is in Devanagari/Hindi, transliterate it "
    "into natural Roman Hinglish (e.g. \"\u092e\u0948\u0902\u0928\u0947 \u0915\u093f\u092f\u093e\" "
    "\u2192 \"maine kiya\"), keeping English words in English. Do NOT translate Hindi into formal "
    "English \u2014 romanize it as Hinglish.\n"
    "- Preserve Roman Hinglish when the speaker mixes Hindi and English; do not translate it into formal "
    "English.\n"
    "- Preserve product names, person names, acronyms, model names, version numbers, commands, file "
    "names, and technical terms when they are inferable from context.\n"
    "- Remove non-speech artifacts such as bracketed silence markers.\n"
    "- Do not invent missing decisions, action items, attendees, dates, or numbers.\n"
    "- Return only the cleaned transcript text. No markdown, no commentary.";

// The numbers are the only link from a reply line back to its segment, so the request to keep them
// must stay in step with the parser, which looks for digits before the first dot. Merged or
// dropped lines leave segments to the romanizer.
inline constexpr std::string_view kTransliterationSystemPrompt =
    "You transliterate meeting-transcript lines from Devanagari/Hindi into natural Roman Hinglish.\n"
    "\n"
    "Input is a numbered list of transcript lines. For EACH line:\n"
    "- Transliterate Hindi/Devanagari into readable Roman Hinglish (e.g. "
    "\"\u092e\u0948\u0902\u0928\u0947 \u0915\u093f\u092f\u093e\" \u2192 \"maine kiya\"). Do NOT "
    "translate Hindi into formal English \u2014 romanize it.\n"
    "- Keep English words, names, product/tech terms, and numbers as-is.\n"
    "- Fix only obvious ASR typos; preserve meaning, order, and length.\n"
    "\n"
    "Return EXACTLY the same numbered lines, in the same order, with the same count. Output only the "
    "numbered lines \u2014 no commentary, no extra lines.";

// The clean-up's user message around the (trimmed) raw transcript.
inline std::string cleanup_user_message(std::string_view raw_transcript) {
  // The markers show the model where the instructions end and the spoken words begin; the closing
  // one gets a line of its own.
  std::string message =
      "The transcript below was captured by Tolvane's local meeting recorder.\n"
      "Clean it according to the system rules.\n\n"
      "Raw transcript:\n<<<TRANSCRIPT\n";
  message += raw_transcript;
  message += "\nTRANSCRIPT>>>";
  return message;
}

}  // namespace hesk::meeting
