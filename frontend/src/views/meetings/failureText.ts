// What the page says when a meeting's processing or its summary fails: one sentence with what to
// do, in place of the engine's line, which the log keeps and the page shows only behind Details.

// A text the engine already wrote for people: it starts with a capital and ends a sentence.
const isSentence = (text: string) => /^[A-Z]/.test(text) && /[.!?]$/.test(text);

// The Summary tab and the banner's failed summary say the same.
export function summaryFailureText(error: string): string {
  const text = error.trim();
  const refused = /^meeting AI authentication failed \((\d{3})\)/.exec(text);
  if (refused) return `The summary could not be made: the provider refused the key (${refused[1]}). Check the key in Settings, then try again.`;
  const limited = /^meeting AI rate-limited \((\d{3})\)/.exec(text);
  if (limited) return `The summary could not be made: the provider is busy (${limited[1]}). Try again in a few minutes.`;
  const answered = /^meeting AI [^(]*\((\d{3})\)/.exec(text);
  if (answered) return `The summary could not be made: the provider answered with an error (${answered[1]}). Try again later.`;
  if (/no space left on device/i.test(text)) return 'The summary could not be saved: the disk is full. Free some space, then try again.';
  if (isSentence(text)) return text;
  return 'The summary could not be made. Try again; if it keeps failing, check the meeting AI settings.';
}

interface Rule {
  test: RegExp;
  sentence: string;
}

// First match wins. The engine's texts are its own, so each rule keys on a fixed piece of one.
const RULES: readonly Rule[] = [
  { test: /no space left on device|disk is full/i, sentence: 'The disk is full, so processing stopped. Free some space, then press Retry.' },
  { test: /timed out after/i, sentence: 'Transcription took too long and was stopped. Press Retry to try again.' },
  {
    test: /could not load the model|model file is missing or corrupt|model not found/i,
    sentence: 'The speech model is missing or damaged. Reinstall it from Settings → Meeting, then press Retry.',
  },
  {
    test: /crashed/i,
    sentence: 'The speech recognizer stopped unexpectedly, perhaps for lack of memory. Press Retry; if it happens again, choose a smaller model in Settings → Meeting.',
  },
  {
    test: /binary not found|failed to spawn whisper/i,
    sentence: 'The transcription program is missing from this installation. Reinstall Tolvane, then press Retry.',
  },
  {
    test: /below speech threshold|no confident speech|no speech detected|returned no speech/i,
    sentence: "No speech could be made out in this meeting's audio. Check that the microphone and the meeting's sound are recorded, then press Retry.",
  },
  {
    test: /no audio was recorded|tracks are empty|no audio samples found/i,
    sentence: 'No audio was recorded for this meeting, so there is nothing to transcribe.',
  },
  {
    test: /no audio found to re-transcribe|cannot re-transcribe/i,
    sentence: "This meeting's audio files are missing or cannot be read, so it cannot be transcribed. Check the meeting's folder, then press Retry.",
  },
  { test: /failed to read meeting state/i, sentence: "This meeting's processing record could not be read. Press Retry to process the meeting again." },
  { test: /network|unreachable|connection (refused|reset)/i, sentence: 'The connection failed during processing. Check your connection, then press Retry.' },
];

export function processingFailureText(error: string): string {
  const text = error.trim();
  const summary = /^summary failed:\s*/i.exec(text);
  if (summary) return summaryFailureText(text.slice(summary[0].length));
  if (/^meeting AI /.test(text)) return summaryFailureText(text);
  const rule = RULES.find((r) => r.test.test(text));
  if (rule) return rule.sentence;
  if (isSentence(text)) return text;
  return 'Processing stopped because of an error. Press Retry to try again.';
}

// "Download audio" that could not write its copy.
export function audioSaveFailureText(error: string): string {
  const text = error.trim();
  if (/no space left on device/i.test(text)) return 'The audio could not be saved: the disk is full. Free some space, then try again.';
  if (/not found on disk/i.test(text)) return "The audio could not be saved: the meeting's audio file is no longer on disk.";
  const cause = text.replace(/^couldn't (save audio|create download folder):\s*/i, '').replace(/\s*\(os error \d+\)$/, '');
  return `The audio could not be saved (${cause}). Check that the Downloads folder can be written to, then try again.`;
}
