import { afterEach, describe, expect, it, vi } from 'vitest';
import { catalogue } from '../../contract/bridge';
import { MISSING_BRIDGE_ERROR } from '../../src/shell/bridge';
import * as w from '../../src/shell/commandWrappers';
import { previewSnapshot } from '../../src/shell/preview';
import { installFakeShell, removeFakeShell } from './fakeShell';

afterEach(() => removeFakeShell());

const REJECTS = Symbol('rejects');
const ANY = Symbol('any value');
const CORE_ERROR = 'core says no';

interface Case {
  name: string;
  run: () => Promise<unknown>;
  command: string;
  args: Record<string, unknown>;
  reply?: unknown;
  result?: unknown; // what the wrapper gives for `reply`; defaults to the reply itself
  failed: unknown; // on rejection: a value, or REJECTS
  preview: unknown; // outside the shell: a value, ANY (a sample), or REJECTS
}

const snapshot = { state: 'idle', platform: 'windows' };
const quiet = (name: string, run: () => Promise<unknown>, command: string, args: Record<string, unknown>, empty: unknown): Case => ({
  name, run, command, args, reply: { some: 'answer' }, failed: empty, preview: empty,
});
const propagating = (name: string, run: () => Promise<unknown>, command: string, args: Record<string, unknown>, preview: unknown = undefined): Case => ({
  name, run, command, args, reply: { done: true }, failed: REJECTS, preview,
});

const cases: Case[] = [
  quiet('getBackendEndpoint', () => w.getBackendEndpoint(), 'get_backend_endpoint', {}, null),
  quiet('getPreferences', () => w.getPreferences(), 'get_preferences', {}, null),
  quiet('openaiStatus', () => w.openaiStatus(), 'openai_status', {}, null),
  propagating('getProfileInsights', () => w.getProfileInsights(), 'get_profile_insights', {}, null),
  propagating('getAppBuckets', () => w.getAppBuckets(), 'get_app_buckets', {}, null),
  quiet('listHistory', () => w.listHistory(), 'get_history', { limit: 50, before: null }, []),
  quiet('listHistory with a cursor', () => w.listHistory(20, 1700), 'get_history', { limit: 20, before: 1700 }, []),
  quiet('getAppIcon', () => w.getAppIcon('notes'), 'get_app_icon', { appKey: 'notes' }, null),
  quiet('getAppIdentity', () => w.getAppIdentity('notes'), 'get_app_identity', { appKey: 'notes' }, null),
  quiet('downloadRecordingAudio', () => w.downloadRecordingAudio('r1', 'a.wav'), 'download_recording_audio', { id: 'r1', filename: 'a.wav' }, null),
  quiet('getPendingEdits', () => w.getPendingEdits(), 'get_pending_edits', {}, { edits: [], total: 0 }),
  quiet('listVocabulary', () => w.listVocabulary(), 'list_vocabulary', {}, { terms: [], total: 0 }),
  quiet('listVocabularyAliases', () => w.listVocabularyAliases(), 'list_vocabulary_aliases', {}, { aliases: [] }),
  quiet('triggerBrowserAutomation', () => w.triggerBrowserAutomation('chrome'), 'trigger_browser_automation', { appKey: 'chrome' }, false),
  quiet('requestBrowserAutomation', () => w.requestBrowserAutomation(), 'request_browser_automation', {}, []),
  quiet('browserAutomationStatus', () => w.browserAutomationStatus(), 'browser_automation_status', {}, []),
  { name: 'screenRecordingGranted', run: () => w.screenRecordingGranted(), command: 'screen_recording_granted', args: {}, reply: false, failed: false, preview: true },
  { name: 'requestScreenRecording', run: () => w.requestScreenRecording(), command: 'request_screen_recording', args: {}, reply: true, failed: false, preview: true },
  { name: 'getDebugLogs', run: () => w.getDebugLogs(), command: 'get_debug_logs', args: {}, reply: { combined: 'x' }, failed: null, preview: ANY },
  { name: 'getPerformanceSnapshot', run: () => w.getPerformanceSnapshot(), command: 'get_performance_snapshot', args: {}, reply: { cpu_percent: 3 }, failed: null, preview: ANY },
  { name: 'keloSetCredentials', run: () => w.keloSetCredentials('https://k', 't'), command: 'kelo_set_credentials', args: { serverUrl: 'https://k', token: 't' }, reply: null, failed: undefined, preview: undefined },
  { name: 'keloSetActiveThread', run: () => w.keloSetActiveThread(null), command: 'kelo_set_active_thread', args: { threadId: null }, reply: null, failed: undefined, preview: undefined },
  { name: 'keloListThreads', run: () => w.keloListThreads(), command: 'kelo_list_threads', args: {}, reply: { data: { threads: [{ id: 't1' }] } }, result: [{ id: 't1' }], failed: [], preview: [] },
  { name: 'keloListThreads without data', run: () => w.keloListThreads(), command: 'kelo_list_threads', args: {}, reply: { ok: true }, result: [], failed: [], preview: [] },
  { name: 'keloThreadMessages', run: () => w.keloThreadMessages('t1'), command: 'kelo_thread_messages', args: { threadId: 't1' }, reply: { data: { title: 'T', messages: [] } }, result: { title: 'T', messages: [] }, failed: null, preview: null },
  { name: 'requestInputMonitoring', run: () => w.requestInputMonitoring(), command: 'request_input_monitoring', args: {}, reply: snapshot, result: undefined, failed: undefined, preview: undefined },
  { name: 'getSoundSettings', run: () => w.getSoundSettings(), command: 'get_sound_settings', args: {}, reply: 'pavucontrol', failed: null, preview: null },
  { name: 'getSoundSettings with none', run: () => w.getSoundSettings(), command: 'get_sound_settings', args: {}, reply: null, failed: null, preview: null },
  { name: 'getSoundSettings with a strange answer', run: () => w.getSoundSettings(), command: 'get_sound_settings', args: {}, reply: { program: 'x' }, result: null, failed: null, preview: null },
  propagating('setAppBucket', () => w.setAppBucket('notes', 'work'), 'set_app_bucket', { appKey: 'notes', bucketKey: 'work' }),
  propagating('deleteRecording', () => w.deleteRecording('r1'), 'delete_recording', { id: 'r1' }),
  propagating('exportHistory', () => w.exportHistory('x', 'h.md'), 'export_history', { content: 'x', filename: 'h.md' }, null),
  propagating('revealDownloadedFile', () => w.revealDownloadedFile('/d/a'), 'reveal_downloaded_file', { path: '/d/a' }),
  propagating('addVocabularyTerm', () => w.addVocabularyTerm('Kelo'), 'add_vocabulary_term', { term: 'Kelo' }),
  propagating('deleteVocabularyTerm', () => w.deleteVocabularyTerm('Kelo'), 'delete_vocabulary_term', { term: 'Kelo' }),
  propagating('resetAllVocabulary', () => w.resetAllVocabulary(), 'reset_all_vocabulary', {}),
  propagating('patchVocabularyTerm', () => w.patchVocabularyTerm('Kelo', { term_type: 'name' }), 'patch_vocabulary_term', { term: 'Kelo', meaning: null, termType: 'name', exampleContext: null }),
  propagating('starVocabularyTerm', () => w.starVocabularyTerm('Kelo'), 'star_vocabulary_term', { term: 'Kelo' }, false),
  propagating('sendInviteEmail', () => w.sendInviteEmail('a@b.c'), 'send_invite_email', { to: 'a@b.c' }, { status: 'fallback_mailto' }),
  propagating('getDesktopPrefs', () => w.getDesktopPrefs(), 'get_desktop_prefs', {}, ANY),
  propagating('setDesktopPrefs', () => w.setDesktopPrefs({ launch_at_login: true }), 'set_desktop_prefs', { prefs: { launch_at_login: true } }),
  propagating('getSttSetupPolicy', () => w.getSttSetupPolicy(), 'get_stt_setup_policy', {}, ANY),
  propagating('getLocalModelInventory', () => w.getLocalModelInventory(), 'local_model_inventory', {}, ANY),
  propagating('getDeveloperSettings', () => w.getDeveloperSettings(), 'developer_get_settings', {}, { settings: { enabled: false, command_key: 'tray', profiles: [] }, warnings: [] }),
  propagating('saveDeveloperSettings', () => w.saveDeveloperSettings({ enabled: true, command_key: 'tray', profiles: [] }), 'developer_save_settings', { settings: { enabled: true, command_key: 'tray', profiles: [] } }, { settings: { enabled: true, command_key: 'tray', profiles: [] }, warnings: [] }),
  propagating('developerProblemBegin', () => w.developerProblemBegin(), 'developer_problem_begin', {}),
  propagating('developerProblemEnd', () => w.developerProblemEnd(), 'developer_problem_end', {}),
  propagating('developerProblemChooseProject', () => w.developerProblemChooseProject('p1'), 'developer_problem_choose_project', { projectId: 'p1' }),
  propagating('developerProblemDismiss', () => w.developerProblemDismiss(), 'developer_problem_dismiss', {}),
  propagating('readBackendLog', () => w.readBackendLog(), 'read_backend_log', { maxLines: 600 }, '(dev log only available in the desktop app)'),
  propagating('backendLogLocation', () => w.backendLogLocation(), 'backend_log_location', {}, ''),
  propagating('openLogFolder', () => w.openLogFolder(), 'open_log_folder', {}),
  { name: 'requestMicrophone', run: () => w.requestMicrophone(), command: 'request_microphone', args: {}, reply: snapshot, failed: REJECTS, preview: structuredClone(previewSnapshot) },
  { name: 'chooseInstalledLocalModel', run: () => w.chooseInstalledLocalModel('nemotron-q4'), command: 'choose_installed_local_model', args: { model: 'nemotron-q4' }, reply: {}, failed: REJECTS, preview: REJECTS },
  { name: 'removeUnusedLocalDictationModels', run: () => w.removeUnusedLocalDictationModels(), command: 'remove_unused_local_dictation_models', args: {}, reply: { freed_bytes: 1 }, failed: REJECTS, preview: REJECTS },
  { name: 'deleteAllLocalSpeechModels', run: () => w.deleteAllLocalSpeechModels(), command: 'delete_all_local_speech_models', args: {}, reply: { freed_bytes: 1 }, failed: REJECTS, preview: REJECTS },
  { name: 'patchPreferences', run: () => w.patchPreferences({ language: 'en' }), command: 'patch_preferences', args: { update: { language: 'en' } }, reply: { language: 'en' }, failed: null, preview: null },
  { name: 'patchPreferences throwing', run: () => w.patchPreferences({ language: 'en' }, { throwOnError: true }), command: 'patch_preferences', args: { update: { language: 'en' } }, reply: { language: 'en' }, failed: REJECTS, preview: null },
];

describe('command wrappers', () => {
  it.each(cases)('$name: outside the shell gives its preview value without a call', async (c) => {
    if (c.preview === REJECTS) {
      await expect(c.run()).rejects.toThrow(MISSING_BRIDGE_ERROR);
    } else if (c.preview === ANY) {
      expect(await c.run()).toBeTypeOf('object');
    } else {
      expect(await c.run()).toEqual(c.preview);
    }
  });

  it.each(cases)('$name: inside the shell sends its arguments and passes the answer', async (c) => {
    const shell = installFakeShell({ [c.command]: { reply: c.reply } });
    const result = await c.run();
    expect(shell.calls).toEqual([{ command: c.command, args: c.args }]);
    expect(result).toEqual('result' in c ? c.result : c.reply);
  });

  it.each(cases)('$name: a rejection follows the policy', async (c) => {
    const shell = installFakeShell({ [c.command]: { reject: CORE_ERROR } });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
    if (c.failed === REJECTS) {
      await expect(c.run()).rejects.toBe(CORE_ERROR);
    } else {
      expect(await c.run()).toEqual(c.failed);
    }
    expect(shell.calls).toHaveLength(1);
    if (c.command === 'get_debug_logs' || c.command === 'get_performance_snapshot') {
      expect(errors).toHaveBeenCalledWith(`${c.command} failed`, CORE_ERROR);
    }
    if (c.command.startsWith('kelo_')) {
      expect(warnings).toHaveBeenCalledWith(expect.stringMatching(/^\[kelo\] [a-z_]+ failed$/), CORE_ERROR);
    }
  });

  it('sends only catalogue commands with the catalogue keys', () => {
    for (const c of cases) {
      const entry = catalogue.commands.find((k) => k.name === c.command);
      expect(entry, c.command).toBeDefined();
      const keys = Object.keys(c.args).sort();
      const required = [...entry!.args].sort();
      const allowed = [...entry!.args, ...(entry!.optional ?? [])];
      expect(keys.filter((k) => !allowed.includes(k)), c.command).toEqual([]);
      expect(required.filter((k) => !keys.includes(k)), c.command).toEqual([]);
    }
  });
});

describe('invoke and preview mode', () => {
  it('answers the snapshot commands with independent copies of the preview snapshot', async () => {
    for (const name of ['bootstrap', 'get_snapshot', 'request_accessibility', 'request_microphone', 'request_input_monitoring']) {
      const first = (await w.invoke<Record<string, unknown>>(name)) as Record<string, unknown>;
      expect(first, name).toEqual(previewSnapshot);
      first.state = 'recording';
      expect(((await w.invoke(name)) as Record<string, unknown>).state, name).toBe('idle');
    }
    expect(previewSnapshot).toMatchObject({
      state: 'idle', platform: 'browser-preview', accessibility_granted: false, microphone_granted: false,
      input_monitoring_granted: false, screen_recording_granted: true, auto_paste_supported: false,
      message_polish_mode: false,
    });
  });

  it('rejects any other command with the mock text', async () => {
    await expect(w.invoke('get_history', { limit: 1 })).rejects.toThrow('Unknown mock command: get_history');
  });

  it('goes to the shell when the meta global alone is present', async () => {
    (globalThis as Record<string, unknown>).__TOLVANE_BRIDGE_META__ = { protocol: 1, label: 'main', token: 'x' };
    await expect(w.invoke('bootstrap')).rejects.toThrow(MISSING_BRIDGE_ERROR);
  });

  it('treats null globals as absent', async () => {
    (globalThis as Record<string, unknown>).__TOLVANE_BRIDGE__ = null;
    (globalThis as Record<string, unknown>).__TOLVANE_BRIDGE_META__ = null;
    expect(await w.invoke('bootstrap')).toEqual(previewSnapshot);
  });
});

describe('wrappers with extra behaviour', () => {
  it('app icon and identity with a blank key answer null without a call', async () => {
    const shell = installFakeShell({ get_app_icon: { reply: 'data:' }, get_app_identity: { reply: {} } });
    for (const key of ['', '   ', '\t']) {
      expect(await w.getAppIcon(key)).toBeNull();
      expect(await w.getAppIdentity(key)).toBeNull();
    }
    expect(shell.calls).toEqual([]);
  });

  it('audio bytes arrive as a byte array whether the core sends numbers or bytes', async () => {
    installFakeShell({ get_recording_audio_bytes: { reply: [82, 73, 70, 70] } });
    const fromNumbers = await w.getRecordingAudioBytes('r1');
    expect(fromNumbers).toBeInstanceOf(Uint8Array);
    expect(Array.from(fromNumbers!)).toEqual([82, 73, 70, 70]);
    installFakeShell({ get_recording_audio_bytes: { reply: new Uint8Array([1, 2]) } });
    expect(Array.from((await w.getRecordingAudioBytes('r1'))!)).toEqual([1, 2]);
    installFakeShell({ get_recording_audio_bytes: { reject: 'audio fetch failed: x' } });
    expect(await w.getRecordingAudioBytes('r1')).toBeNull();
  });

  it('openExternal opens a tab when the core refuses, and outside the shell', async () => {
    const tab = { opener: {} as unknown };
    const open = vi.fn(() => tab);
    vi.stubGlobal('open', open);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      expect(await w.openExternal('https://example.org')).toBe(true);
      expect(open).toHaveBeenCalledWith('https://example.org', '_blank');
      expect(tab.opener).toBeNull();

      const shell = installFakeShell({ open_external: { reject: 'refusing to open scheme: file' } });
      open.mockClear();
      expect(await w.openExternal('https://example.org/x')).toBe(true);
      expect(shell.calls).toEqual([{ command: 'open_external', args: { url: 'https://example.org/x' } }]);
      expect(open).toHaveBeenCalledTimes(1);

      shell.answers.set('open_external', { reply: null });
      open.mockClear();
      expect(await w.openExternal('https://example.org/y')).toBe(true);
      expect(open).not.toHaveBeenCalled();

      open.mockReturnValue(null as unknown as typeof tab);
      shell.answers.set('open_external', { reject: 'failed to open: x' });
      expect(await w.openExternal('https://example.org/z')).toBe(false);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('openExternal tab fallback', () => {
  it.each([
    { url: 'https://example.org/a', shell: false, opened: true },
    { url: 'mailto:team@example.org', shell: false, opened: true },
    { url: 'file:///etc/passwd', shell: false, opened: false },
    { url: 'javascript:alert(1)', shell: false, opened: false },
    { url: 'not an address', shell: false, opened: false },
    { url: 'http://example.org/b', shell: true, opened: true },
    { url: 'file:///home/u/.ssh/id_ed25519', shell: true, opened: false },
    { url: 'otherapp://run?cmd=x', shell: true, opened: false },
  ])('$url (core refusing: $shell)', async ({ url, shell, opened }) => {
    const open = vi.fn(() => ({ opener: {} }));
    vi.stubGlobal('open', open);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      if (shell) installFakeShell({ open_external: { reject: 'refusing to open scheme' } });
      expect(await w.openExternal(url)).toBe(opened);
      expect(open).toHaveBeenCalledTimes(opened ? 1 : 0);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('notification permission', () => {
  it.each([
    { state: 'granted', check: 'granted' },
    { state: 'prompt', check: 'prompt' },
    { state: 'denied', check: 'denied' },
    // No notification service on the system: nothing to grant, and the row says so.
    { state: 'unavailable', check: 'unavailable' },
    { state: 'something-new', check: 'unknown' },
  ])('check maps the shell state $state to $check', async ({ state, check }) => {
    installFakeShell({ 'notification:permission_state': { reply: state } });
    expect(await w.checkNotificationPermission()).toBe(check);
  });

  it('check is unknown outside the shell and on failure', async () => {
    expect(await w.checkNotificationPermission()).toBe('unknown');
    installFakeShell({ 'notification:permission_state': { reject: 'Command notification:permission_state not allowed by ACL' } });
    expect(await w.checkNotificationPermission()).toBe('unknown');
  });

  it.each([
    { answer: 'granted', expected: 'granted' },
    { answer: 'denied', expected: 'denied' },
    { answer: 'default', expected: 'prompt' },
    { answer: 'prompt-with-rationale', expected: 'prompt' },
    { answer: 'unavailable', expected: 'unavailable' },
  ])('request maps the system answer $answer to $expected', async ({ answer, expected }) => {
    const shell = installFakeShell({
      'notification:is_permission_granted': { reply: false },
      'notification:request_permission': { reply: answer },
    });
    expect(await w.requestNotifications()).toBe(expected);
    expect(shell.ops.map((o) => o.operation)).toEqual(['notification:is_permission_granted', 'notification:request_permission']);
  });

  it('request does not ask again when already granted', async () => {
    const shell = installFakeShell({ 'notification:is_permission_granted': { reply: true } });
    expect(await w.requestNotifications()).toBe('granted');
    expect(shell.ops).toHaveLength(1);
  });

  it('sends a notification only with permission, and swallows failures', async () => {
    const shell = installFakeShell({
      'notification:is_permission_granted': { reply: false },
      'notification:notify': { reply: null },
    });
    await w.sendNotification('Tolvane', 'hello');
    expect(shell.ops.map((o) => o.operation)).toEqual(['notification:is_permission_granted']);
    shell.answers.set('notification:is_permission_granted', { reply: true });
    await w.sendNotification('Tolvane', 'hello');
    expect(shell.ops.at(-1)).toEqual({ operation: 'notification:notify', args: { title: 'Tolvane', body: 'hello' } });
    shell.answers.set('notification:notify', { reject: 'boom' });
    await expect(w.sendNotification('Tolvane', 'again')).resolves.toBeUndefined();
    removeFakeShell();
    await expect(w.sendNotification('Tolvane', 'preview')).resolves.toBeUndefined();
  });
});
