// How a history record or an application key reads on screen; shared so every view words them
// the same way.
import type { AppIdentity } from './appIdentityCache';
import type { Recording } from './historyCache';

const KNOWN_APPS: Record<string, string> = {
  'com.apple.Safari': 'Safari',
  'com.apple.Notes': 'Notes',
  'com.apple.mail': 'Mail',
  'com.apple.Messages': 'Messages',
  'com.apple.TextEdit': 'TextEdit',
  'com.google.Chrome': 'Chrome',
  'org.chromium.Chromium': 'Chromium',
  'com.microsoft.VSCode': 'VS Code',
  'com.microsoft.Word': 'Word',
  'com.microsoft.Outlook': 'Outlook',
  'com.microsoft.PowerPoint': 'PowerPoint',
  'com.microsoft.Excel': 'Excel',
  'com.slack.Slack': 'Slack',
  'com.tinyspeck.slackmacgap': 'Slack',
  'com.notion.id': 'Notion',
  'com.figma.Desktop': 'Figma',
  'company.thebrowser.Browser': 'Arc',
  'md.obsidian': 'Obsidian',
  'com.apple.dt.Xcode': 'Xcode',
  'com.googlecode.iterm2': 'iTerm2',
  'com.apple.Terminal': 'Terminal',
  'com.spotify.client': 'Spotify',
  'com.linear.app': 'Linear',
  'com.discord.Discord': 'Discord',
  'com.zoom.us': 'Zoom',
};

const lastSegment = (text: string, separator: RegExp): string | undefined =>
  text
    .split(separator)
    .filter((part) => part !== '')
    .pop();

export function fallbackAppName(key: string | null | undefined): string {
  const trimmed = (key ?? '').trim();
  if (trimmed === '') return 'Unknown app';
  const known = KNOWN_APPS[trimmed];
  if (known) return known;
  const base = lastSegment(trimmed, /[/\\]/) ?? lastSegment(trimmed, /\./) ?? trimmed;
  return base.replace(/\.(app|exe)$/i, '').replace(/[-_]/g, ' ');
}

export function appDisplayName(key: string | null | undefined, identity: AppIdentity | null | undefined): string {
  const name = identity?.name?.trim() ?? '';
  return name !== '' ? name : fallbackAppName(key);
}

export function durationLabel(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !(seconds > 0)) return '';
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function modelLabel(model: string | null | undefined): string {
  if (!model) return '';
  const lower = model.toLowerCase();
  if (lower.includes('oriserve')) return 'Hinglish (Oriserve)';
  if (lower.includes('whisper')) return 'Whisper';
  if (lower.includes('groq') || lower.includes('llama')) return 'Groq';
  if (lower.includes('sarvam')) return 'Sarvam';
  return model.length <= 24 ? model : `${model.slice(0, 22)}…`;
}

export function sourceLabel(targetApp: string | null | undefined): string {
  const trimmed = (targetApp ?? '').trim();
  if (trimmed === '') return 'This device';
  // An executable's path reads as the same short name the dashboard gives it.
  if (/[/\\]/.test(trimmed)) return fallbackAppName(trimmed);
  if (trimmed.includes(' ') || !trimmed.includes('.')) return trimmed;
  const last = trimmed.split('.').pop() ?? '';
  return last.charAt(0).toUpperCase() + last.slice(1);
}

const two = (n: number) => String(n).padStart(2, '0');

export function audioFileName(record: Pick<Recording, 'timestamp_ms' | 'word_count'>): string {
  const at = new Date(record.timestamp_ms);
  const date = `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
  return `tolvane-${date}-${two(at.getHours())}${two(at.getMinutes())}-${record.word_count ?? 0}-words.wav`;
}

export function transcriptText(record: Pick<Recording, 'transcript' | 'enriched_transcript'>): string {
  if (record.enriched_transcript !== undefined && record.enriched_transcript !== null)
    return record.enriched_transcript.trim();
  return (record.transcript ?? '').trim();
}

export function transcriptLabel(record: Pick<Recording, 'enriched_transcript'>): string {
  return record.enriched_transcript !== undefined && record.enriched_transcript !== null
    ? 'Original (with confidence)'
    : 'Original transcript';
}
