import { describe, expect, it } from 'vitest';
import {
  appDisplayName,
  audioFileName,
  durationLabel,
  fallbackAppName,
  modelLabel,
  sourceLabel,
  transcriptLabel,
  transcriptText,
} from '../../../src/views/displayRules';

describe('application names', () => {
  it.each([
    { key: 'C:\\Program Files\\Sublime Text\\sublime_text.exe', name: 'sublime text' },
    { key: '/Applications/Visual-Studio.app', name: 'Visual Studio' },
    { key: 'my-notes_tool', name: 'my notes tool' },
    { key: 'com.example.note-taker', name: 'com.example.note taker' },
    { key: 'com.microsoft.VSCode', name: 'VS Code' },
    { key: '  com.tinyspeck.slackmacgap ', name: 'Slack' },
    { key: 'WINWORD.EXE', name: 'WINWORD' },
    { key: 'Photoshop.APP', name: 'Photoshop' },
    { key: '...', name: '...' },
    { key: '', name: 'Unknown app' },
    { key: '   ', name: 'Unknown app' },
  ])('"$key" falls back to "$name"', ({ key, name }) => {
    expect(fallbackAppName(key)).toBe(name);
  });

  it.each([
    { identity: { key: 'x', name: '  Notes Pro ', category: '', icon: null }, name: 'Notes Pro' },
    { identity: { key: 'x', name: '   ', category: '', icon: null }, name: 'Notes' },
    { identity: null, name: 'Notes' },
  ])('the identity name wins unless blank ($name)', ({ identity, name }) => {
    expect(appDisplayName('com.apple.Notes', identity)).toBe(name);
  });
});

describe('history record labels', () => {
  it.each([
    { s: undefined, text: '' },
    { s: 0, text: '' },
    { s: -3, text: '' },
    { s: 0.4, text: '0:00' },
    { s: 9.6, text: '0:10' },
    { s: 75.4, text: '1:15' },
    { s: 3600, text: '60:00' },
  ])('duration $s s reads "$text"', ({ s, text }) => {
    expect(durationLabel(s)).toBe(text);
  });

  it.each([
    { model: null, label: '' },
    { model: 'oriserve-whisper-hi', label: 'Hinglish (Oriserve)' },
    { model: 'Whisper-Large-v3', label: 'Whisper' },
    { model: 'llama-3.1-8b', label: 'Groq' },
    { model: 'groq/compound', label: 'Groq' },
    { model: 'sarvam-saarika', label: 'Sarvam' },
    { model: 'exactly-twenty-four-char', label: 'exactly-twenty-four-char' },
    { model: 'a-thirty-character-model-name!', label: 'a-thirty-character-mod…' },
  ])('model "$model" is "$label"', ({ model, label }) => {
    expect(modelLabel(model)).toBe(label);
  });

  it.each([
    { app: '', label: 'This device' },
    { app: null, label: 'This device' },
    { app: ' Google Chrome ', label: 'Google Chrome' },
    { app: 'Terminal', label: 'Terminal' },
    { app: 'com.apple.mail', label: 'Mail' },
    { app: 'org.mozilla.firefox', label: 'Firefox' },
    // An executable's path: the short name the dashboard shows for it, not the path.
    { app: '/usr/lib/chromium/chrome', label: 'chrome' },
    { app: 'C:\\Program Files\\Google\\Chrome\\chrome.exe', label: 'chrome' },
  ])('source "$app" is "$label"', ({ app, label }) => {
    expect(sourceLabel(app)).toBe(label);
  });

  it('names the audio file from the local time and the word count', () => {
    const at = new Date(2026, 0, 5, 9, 7).getTime();
    expect(audioFileName({ timestamp_ms: at, word_count: 42 })).toBe('tolvane-2026-01-05-0907-42-words.wav');
  });

  it.each([
    { record: { transcript: ' plain ', enriched_transcript: undefined }, text: 'plain', label: 'Original transcript' },
    { record: { transcript: 'plain', enriched_transcript: ' rich [0.9] ' }, text: 'rich [0.9]', label: 'Original (with confidence)' },
    { record: { transcript: 'plain', enriched_transcript: '' }, text: '', label: 'Original (with confidence)' },
    { record: {}, text: '', label: 'Original transcript' },
  ])('transcript "$text" labelled "$label"', ({ record, text, label }) => {
    expect(transcriptText(record)).toBe(text);
    expect(transcriptLabel(record)).toBe(label);
  });
});
