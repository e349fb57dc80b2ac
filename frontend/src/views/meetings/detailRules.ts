// The detail panel's pure rules: its title, the tag chips, a typed tag, the actions count and the
// notes text the chat gets as context.
import type { ManualAction, MeetingIntelligenceResult, MeetingListEntry, MeetingOverviewEntry, TranscriptSegment } from './meetingTypes';
import { speakerCount } from './playerRules';

export function detailTitle(
  entry: MeetingListEntry,
  overview: MeetingOverviewEntry | undefined,
  intelligence: MeetingIntelligenceResult | null,
): string {
  return overview?.title.trim() || intelligence?.title?.trim() || entry.title;
}

// The header's count of who spoke, as the transcript's speaker labels hold it, so it says what the
// transcript says; nothing while there are no labelled turns.
export function speakersLabel(segments: TranscriptSegment[] | null | undefined): string | null {
  const n = speakerCount(segments);
  return n === 0 ? null : `${n} speaker${n === 1 ? '' : 's'}`;
}

export interface TagChip {
  tag: string;
  source: 'ai' | 'user';
}

// The AI tags first, then the user's; a tag shows once whatever its letter case (first form wins).
export function mergeTags(aiTags: readonly string[], userTags: readonly string[]): TagChip[] {
  const seen = new Set<string>();
  const out: TagChip[] = [];
  const add = (tags: readonly string[], source: TagChip['source']) => {
    for (const raw of tags) {
      const tag = raw.trim();
      const key = tag.toLowerCase();
      if (tag === '' || seen.has(key)) continue;
      seen.add(key);
      out.push({ tag, source });
    }
  };
  add(aiTags, 'ai');
  add(userTags, 'user');
  return out;
}

export const typedTag = (text: string) => text.trim().replace(/^#+/, '').trim();

export function actionsTotal(intelligence: MeetingIntelligenceResult | null, manual: readonly ManualAction[]): number {
  return (intelligence?.action_items?.length ?? 0) + manual.length + (intelligence?.decisions?.length ?? 0);
}

export function chatNotesText(notes: string, manual: readonly ManualAction[]): string {
  const parts = [notes.trim()];
  if (manual.length > 0) {
    parts.push(['Manual action items:', ...manual.map((a) => `- ${a.title}${a.done ? ' (done)' : ''}`)].join('\n'));
  }
  return parts.filter((p) => p !== '').join('\n\n');
}

// The key of an AI action's tick: its place and title, so a changed list does not carry ticks over.
export const aiActionKey = (index: number, title: string) => `${index}:${title}`;

export function aiActionDetail(item: { evidence?: string | null; assignee?: string | null; due?: string | null }): string {
  if (item.evidence?.trim()) return item.evidence.trim();
  const who = [item.assignee, item.due].filter((v): v is string => !!v && v.trim() !== '').join(' · ');
  return who || 'No extra detail captured.';
}

export const REAUTH_CODES = new Set(['lark_reauth_required', 'lark_not_linked', 'unauthorized']);
