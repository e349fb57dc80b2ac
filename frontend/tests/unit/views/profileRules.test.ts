import { describe, expect, it } from 'vitest';
import {
  bucketColumns,
  bucketLabel,
  insightBucketLabel,
  lastUpdatedText,
  learningsPanel,
  plural,
  profileFailureText,
  profileFallbackName,
} from '../../../src/views/learnings/profileRules';
import { BACKEND_DOWN_REASON } from '../../../src/views/ReadFailure';
import { BACKEND_NOT_STARTED } from '../../../src/shell/backendEndpoint';
import { asDetail, detailTitle, entryTitle, filterThreads, keyLabels, threadTime } from '../../../src/views/kelo/keloRules';

const NOW = Date.parse('2025-03-01T09:00:00Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe('last updated', () => {
  it.each([
    [null, ''],
    ['not a date', ''],
    [ago(20_000), 'just now'],
    [new Date(NOW + 300_000).toISOString(), 'just now'],
    [ago(90_000), '2m ago'],
    [ago(59 * 60_000), '59m ago'],
    [ago(90 * 60_000), '2h ago'],
    [ago(23 * 3_600_000), '23h ago'],
    [ago(30 * 3_600_000), '1d ago'],
    [ago(60 * 3_600_000), '3d ago'],
  ])('%s reads "%s"', (at, text) => {
    expect(lastUpdatedText(at, NOW)).toBe(text);
  });
});

describe('learnings panel', () => {
  it.each([
    ['nothing loaded', undefined, 'loading'],
    ['a failed first load', null, 'failed'],
    ['no runs and nothing known', { run_stats: { run_count: 0 }, knowledge: { background: '', domains: [], focus_areas: [] }, buckets: [] }, 'still-learning'],
    ['an empty answer', {}, 'still-learning'],
    ['runs and knowledge', { run_stats: { run_count: 1 }, knowledge: {} }, 'knowledge'],
    ['knowledge without runs', { run_stats: { run_count: 0 }, knowledge: { focus_areas: ['Rust'] } }, 'knowledge'],
    ['only style buckets, no stats', { buckets: [{ bucket_key: 'coding', style: ['Terse'] }] }, 'none'],
  ] as const)('%s → %s', (_name, data, panel) => {
    expect(learningsPanel(data as never)).toBe(panel);
  });
});

describe('a refused profile read says why', () => {
  it.each([
    ['an unknown host', new Error('Could not resolve host: cloud.example.test'), 'Couldn’t load your learnings. Couldn’t reach the server — check your internet and try again.'],
    ['a refused connection', 'connect: connection refused', 'Couldn’t load your learnings. Couldn’t reach the server — check your internet and try again.'],
    ['signed out', 'not signed in to a workspace', 'Couldn’t load your learnings: you’re signed out of the cloud workspace. Sign in again, then reopen this page.'],
    ['an expired session', new Error('HTTP 401 Unauthorized'), 'Couldn’t load your learnings: you’re signed out of the cloud workspace. Sign in again, then reopen this page.'],
    ['no backend', BACKEND_NOT_STARTED, `Couldn’t load your learnings. ${BACKEND_DOWN_REASON}`],
    ['the server’s own sentence', 'HTTP 403: this workspace does not offer learnings', 'Couldn’t load your learnings. HTTP 403: this workspace does not offer learnings'],
    ['an answer of the wrong shape', undefined, 'Couldn’t load your learnings. The answer could not be read — make sure you’re running the latest build.'],
  ])('%s', (_name, cause, text) => {
    expect(profileFailureText('learnings', cause)).toBe(text);
  });
});

describe('buckets', () => {
  it('lays out listed buckets in order, sorted by count, and drops apps under unlisted keys', () => {
    const columns = bucketColumns(
      ['messaging', 'coding', 'formal_writing'],
      [
        { app_key: 'a', bucket_key: 'coding', count: 2 },
        { app_key: 'b', bucket_key: 'coding', count: 9 },
        { app_key: 'c', bucket_key: 'messaging', count: 1 },
        { app_key: 'd', bucket_key: 'secret_stuff', count: 40 },
      ],
    );
    expect(columns.map((c) => [c.label, c.apps.map((a) => a.app_key)])).toEqual([
      ['Messaging', ['c']],
      ['Coding', ['b', 'a']],
      ['Formal Writing', []],
    ]);
  });

  it.each([
    ['work_tracker', 'Work & Tasks', 'Work & Tasks'],
    ['default', 'General', 'General'],
    ['deep_research_notes', 'deep research notes', 'deep_research_notes'],
  ])('labels %s', (key, page, insights) => {
    expect(bucketLabel(key)).toBe(page);
    expect(insightBucketLabel(key)).toBe(insights);
  });

  it.each([
    ['com.microsoft.VSCode', 'VSCode'],
    ['C:/Program Files/Notepad++/notepad++.EXE', 'Notepad++'],
    ['/usr/bin/firefox', 'Firefox'],
    ['slack.exe', 'Slack'],
    ['md.obsidian', 'Obsidian'],
  ])('falls back from %s to %s', (key, name) => {
    expect(profileFallbackName(key)).toBe(name);
  });

  it('writes 1 dictation without "s"', () => {
    expect([plural(1, 'dictation'), plural(0, 'dictation'), plural(12, 'dictation')]).toEqual(['1 dictation', '0 dictations', '12 dictations']);
  });
});

describe('assistant threads', () => {
  const threads = [
    { id: 't1', title: 'Release notes', preview: 'Draft the summary', lastMessageAt: ago(5 * 60_000) },
    { id: 't2', title: '', preview: 'Which Postgres index fits?', updatedAt: ago(3 * 3_600_000) },
    { id: 't3', createdAt: ago(26 * 3_600_000) },
  ];

  it.each([
    ['', ['t1', 't2', 't3']],
    ['   ', ['t1', 't2', 't3']],
    ['  RELEASE ', ['t1']],
    ['postgres', ['t2']],
    ['summary', ['t1']],
    ['nothing like it', []],
  ])('search "%s"', (search, ids) => {
    expect(filterThreads(threads, search).map((t) => t.id)).toEqual(ids);
  });

  it('names and times entries from the first date present', () => {
    expect(threads.map(entryTitle)).toEqual(['Release notes', 'Untitled chat', 'Untitled chat']);
    expect(threads.map((t) => threadTime(t, NOW))).toEqual(['5m', '3h', 'Yesterday']);
    expect(detailTitle(null, threads[2])).toBe('New chat');
    expect(detailTitle({ title: '', messages: [] }, threads[0])).toBe('Release notes');
    expect(detailTitle({ title: 'From the server', messages: [] }, threads[0])).toBe('From the server');
  });

  it('reads a messages answer loosely', () => {
    expect(asDetail(null)).toBeNull();
    expect(asDetail({ messages: [{ role: 'user', content: 'hi' }, null, { id: 'x', role: 'assistant', content: 7 }] })).toEqual({
      title: null,
      messages: [
        { id: 'm0', role: 'user', content: 'hi' },
        { id: 'x', role: 'assistant', content: '' },
      ],
    });
  });

  it.each([
    ['windows', 'Ctrl', 'Ctrl+N'],
    ['linux', 'Ctrl', 'Ctrl+N'],
    ['macos', '⌃', '⌃N'],
    [undefined, '⌃', '⌃N'],
  ])('key labels on %s', (platform, hold, newChat) => {
    expect(keyLabels(platform)).toEqual({ hold, newChat });
  });
});
