import { afterEach, describe, expect, it, vi } from 'vitest';
import { catalogue } from '../../contract/bridge';
import * as w from '../../src/shell/commandWrappers';
import type { VoiceStatus } from '../../src/shell/events';
import { installFakeShell, removeFakeShell } from './fakeShell';

afterEach(() => removeFakeShell());
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('subscribeEvent', () => {
  it('delivers payloads until unsubscribed, then removes the listener', async () => {
    const shell = installFakeShell();
    const seen: unknown[] = [];
    const off = w.subscribeEvent('voice-token', (p) => seen.push(p));
    await flush();
    shell.fire('voice-token', { token: 'a' });
    off();
    shell.fire('voice-token', { token: 'b' });
    expect(seen).toEqual([{ token: 'a' }]);
    expect(shell.listeners('voice-token')).toBe(0);
    off(); // a second call is harmless
  });

  it('an unsubscribe before the registration completes leaves no listener and no delivery', async () => {
    const shell = installFakeShell();
    shell.holdRegistrations = true;
    const handler = vi.fn();
    const off = w.subscribeEvent('app-state', handler);
    off();
    await shell.releaseRegistrations();
    expect(shell.listeners('app-state')).toBe(0);
    shell.fire('app-state', { state: 'idle' });
    expect(handler).not.toHaveBeenCalled();
  });

  it('in preview mode makes no subscription and never runs the handler', () => {
    const handler = vi.fn();
    const off = w.subscribeEvent('app-state', handler);
    expect(off).toBeTypeOf('function');
    off();
    expect(handler).not.toHaveBeenCalled();
  });

  it('a failed registration leaves the view without the event', async () => {
    const shell = installFakeShell();
    const bridge = (globalThis as Record<string, any>).__TOLVANE_BRIDGE__;
    bridge.listen = () => Promise.reject(new Error('Command event:listen not allowed by ACL'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const off = w.subscribeEvent('app-state', vi.fn());
    await flush();
    expect(warn).toHaveBeenCalled();
    expect(() => off()).not.toThrow();
    expect(shell.listeners('app-state')).toBe(0);
  });

  it('two subscribers hold two listeners', async () => {
    const shell = installFakeShell();
    const a = vi.fn();
    const b = vi.fn();
    w.onVocabularyChanged(a);
    w.onVocabularyChanged(b);
    await flush();
    expect(shell.listeners('vocabulary-changed')).toBe(2);
    shell.fire('vocabulary-changed');
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
  });
});

describe('event wrappers', () => {
  const cases = [
    { name: 'run_id wins', payload: { phase: 'stt', transcript: 't', run_id: 'r1', recording_id: 'r2' }, runId: 'r1' },
    { name: 'recording_id when run_id is absent', payload: { phase: 'stt', transcript: 't', recording_id: 'r2' }, runId: 'r2' },
    { name: 'null when both are absent', payload: { phase: 'stt', transcript: 't' }, runId: null },
    { name: 'null for a payload that is no record', payload: null, runId: null },
  ];
  it.each(cases)('onVoiceStatus: $name', async ({ payload, runId }) => {
    const shell = installFakeShell();
    const seen: VoiceStatus[] = [];
    w.onVoiceStatus((s) => seen.push(s));
    await flush();
    shell.fire('voice-status', payload);
    expect(seen).toHaveLength(1);
    expect(seen[0].runId).toBe(runId);
    expect(seen[0].phase).toBe(payload?.phase);
  });

  it('onNavSettings passes the section, or nothing without a payload', async () => {
    const shell = installFakeShell();
    const sections: (string | undefined)[] = [];
    w.onNavSettings((s) => sections.push(s));
    await flush();
    shell.fire('nav-settings', { section: 'developer' });
    shell.fire('nav-settings');
    shell.fire('nav-settings', {});
    expect(sections).toEqual(['developer', undefined, undefined]);
  });

  it('the other wrappers pass their fields', async () => {
    const shell = installFakeShell();
    const log: unknown[] = [];
    w.onAppState((s) => log.push(['app', s.state]));
    w.onVoiceToken((t) => log.push(['token', t]));
    w.onVoiceDone((d) => log.push(['done', d]));
    w.onVoiceError((e) => log.push(['error', e.message, e.audioId, e.errorCode, e.payload.run_id]));
    w.onPendingEditsChanged(() => log.push(['edits']));
    w.onVocabToast((t) => log.push(['toast', t]));
    w.onDeveloperContext((c) => log.push(['context', c]));
    await flush();
    shell.fire('app-state', { state: 'recording' });
    shell.fire('voice-token', { token: 'Hel' });
    shell.fire('voice-done', { polished: 'Hello.', run_id: 'r1' });
    shell.fire('voice-error', { message: 'boom', audio_id: 'a1', error_code: 'missing_api_keys', run_id: 'r1' });
    shell.fire('pending-edits-changed', { ignored: true });
    shell.fire('vocab-toast', { kind: 'added', term: 'Kelo', source: 'manual' });
    shell.fire('problem-command-context', { outcome: 'ambiguous', candidates: [] });
    expect(log).toEqual([
      ['app', 'recording'],
      ['token', 'Hel'],
      ['done', { polished: 'Hello.', run_id: 'r1' }],
      ['error', 'boom', 'a1', 'missing_api_keys', 'r1'],
      ['edits'],
      ['toast', { kind: 'added', term: 'Kelo', source: 'manual' }],
      ['context', { outcome: 'ambiguous', candidates: [] }],
    ]);
    for (const name of ['app-state', 'voice-token', 'voice-done', 'voice-error', 'pending-edits-changed', 'vocab-toast', 'problem-command-context']) {
      expect(catalogue.events.some((e) => e.name === name), name).toBe(true);
    }
  });
});

describe('emitEvent', () => {
  it('sends to every window and ignores a failed emit', async () => {
    const shell = installFakeShell();
    w.emitEvent('frontend-ready');
    expect(shell.emitted).toEqual([{ event: 'frontend-ready', payload: undefined }]);
    const bridge = (globalThis as Record<string, any>).__TOLVANE_BRIDGE__;
    bridge.emit = () => Promise.reject(new Error('gone'));
    expect(() => w.emitEvent('meeting/request-stop')).not.toThrow();
    await flush();
    removeFakeShell();
    expect(() => w.emitEvent('frontend-ready')).not.toThrow();
  });
});
