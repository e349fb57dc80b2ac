import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ONBOARDING_PROGRESS_KEY } from '../../src/shell/OnboardingErrorBoundary';
import {
  advanceProgress,
  backPatch,
  clearProgress,
  doneThrough,
  freshProgress,
  normaliseProgress,
  pendingStatuses,
  permissionsGranted,
  readProgress,
  reconcileProgress,
  writeProgress,
  type AdvanceInput,
  type OnboardingProgress,
  type StepStatus,
} from '../../src/views/onboarding/progress';
import type { AppSnapshot } from '../../src/shell/types';
import { BrokenStorage, installStorage, removeStorage } from './memoryStorage';

const NOW = 1_750_000_000_000;

const statuses = (done: string[]): StepStatus => {
  const s = pendingStatuses();
  for (const id of done) s[id as keyof StepStatus] = 'done';
  return s;
};

describe('normalising a stored record', () => {
  it.each([
    { name: 'an unknown step falls back to welcome', raw: { currentStep: 'intro' }, expect: { currentStep: 'welcome', maxStepIndex: 0 } },
    { name: 'a fractional index above the range is floored and clamped', raw: { currentStep: 'account', maxStepIndex: 7.6 }, expect: { maxStepIndex: 5 } },
    { name: 'a negative index is raised to the current step', raw: { currentStep: 'keys', maxStepIndex: -3 }, expect: { maxStepIndex: 3 } },
    { name: 'a missing index is the current step', raw: { currentStep: 'hotkey' }, expect: { maxStepIndex: 4 } },
    { name: 'an infinite index is the current step', raw: { currentStep: 'permissions', maxStepIndex: Infinity }, expect: { maxStepIndex: 2 } },
    { name: 'an index below the current step is raised', raw: { currentStep: 'test', maxStepIndex: 1 }, expect: { maxStepIndex: 5 } },
    { name: 'only "workspace" is the workspace mode', raw: { authMode: 'Workspace' }, expect: { authMode: 'personal' } },
    { name: 'a non-number time is now', raw: { updatedAt: '2025-01-01' }, expect: { updatedAt: NOW } },
    { name: 'a stored time is kept', raw: { updatedAt: 42 }, expect: { updatedAt: 42 } },
  ])('$name', ({ raw, expect: want }) => {
    expect(normaliseProgress(raw, NOW)).toMatchObject(want);
  });

  it('counts only an exact "done" as done', () => {
    const record = normaliseProgress({ stepStatus: { welcome: 'done', account: 'DONE', permissions: true, keys: 'done ', bogus: 'done' } }, NOW);
    expect(record.stepStatus).toEqual(statuses(['welcome']));
  });

  it('turns anything that is not a record into a fresh one', () => {
    for (const raw of [null, 'welcome', 3, ['welcome']]) expect(normaliseProgress(raw, NOW)).toEqual(freshProgress(NOW));
  });
});

describe('stored progress', () => {
  let storage: Storage;
  beforeEach(() => {
    storage = installStorage();
  });
  afterEach(() => removeStorage());

  it('reads unreadable JSON as absent', () => {
    storage.setItem(ONBOARDING_PROGRESS_KEY, '{"currentStep":');
    expect(readProgress(NOW)).toBeNull();
    storage.setItem(ONBOARDING_PROGRESS_KEY, '"keys"');
    expect(readProgress(NOW)).toBeNull();
  });

  it('merges a patch over the stored record, normalised and stamped', () => {
    storage.setItem(ONBOARDING_PROGRESS_KEY, JSON.stringify({ currentStep: 'permissions', maxStepIndex: 2, authMode: 'workspace', updatedAt: 1 }));
    const written = writeProgress({ currentStep: 'hotkey', stepStatus: { ...pendingStatuses(), keys: 'done' } }, NOW);
    expect(written).toMatchObject({ currentStep: 'hotkey', maxStepIndex: 4, authMode: 'workspace', updatedAt: NOW });
    expect(JSON.parse(storage.getItem(ONBOARDING_PROGRESS_KEY)!)).toEqual(written);
    clearProgress();
    expect(storage.getItem(ONBOARDING_PROGRESS_KEY)).toBeNull();
  });

  it('ignores a failing storage and still answers the merged record', () => {
    installStorage(new BrokenStorage());
    expect(readProgress(NOW)).toBeNull();
    expect(writeProgress({ currentStep: 'account' }, NOW)).toMatchObject({ currentStep: 'account', maxStepIndex: 1 });
    expect(() => clearProgress()).not.toThrow();
  });
});

describe('permissions', () => {
  const snap = (over: Partial<AppSnapshot>) =>
    ({ state: 'idle', platform: 'macos', microphone_granted: true, accessibility_granted: true, input_monitoring_granted: true, ...over }) as AppSnapshot;
  it.each([
    { over: { platform: 'windows', accessibility_granted: false, input_monitoring_granted: false }, ok: true },
    { over: { platform: 'linux', accessibility_granted: false, input_monitoring_granted: false }, ok: true },
    { over: { platform: 'linux', microphone_granted: false }, ok: false },
    { over: { platform: 'macos', input_monitoring_granted: false }, ok: false },
    { over: { platform: 'macos' }, ok: true },
  ])('$over.platform $over → $ok', ({ over, ok }) => {
    expect(permissionsGranted(snap(over))).toBe(ok);
  });
  it('counts no snapshot as not granted', () => expect(permissionsGranted(null)).toBe(false));
});

describe('reconciling', () => {
  const stored = (over: Partial<OnboardingProgress>) => ({ ...freshProgress(1), ...over });
  const base = { workspaceOnly: false, hasConnection: false, granted: false, savedAuthMode: null, now: NOW };

  it('moves a step beyond the account back to it without a connection', () => {
    const out = reconcileProgress({ ...base, stored: stored({ currentStep: 'hotkey', maxStepIndex: 4 }) });
    expect(out).toMatchObject({ currentStep: 'account', maxStepIndex: 4 });
    expect(out.stepStatus.account).toBe('pending');
  });

  it('marks the account and the permissions done and raises the furthest step', () => {
    const out = reconcileProgress({ ...base, stored: null, hasConnection: true, granted: true });
    expect(out).toMatchObject({ currentStep: 'welcome', maxStepIndex: 2 });
    expect(out.stepStatus).toEqual(statuses(['account', 'permissions']));
  });

  it('prefers the stored sign-in mode over the record', () => {
    expect(reconcileProgress({ ...base, stored: stored({ authMode: 'personal' }), savedAuthMode: 'workspace' }).authMode).toBe('workspace');
    expect(reconcileProgress({ ...base, stored: stored({ authMode: 'workspace' }) }).authMode).toBe('workspace');
  });

  it.each([
    { granted: true, hasConnection: false, pending: ['account'] },
    { granted: false, hasConnection: false, pending: ['account', 'permissions'] },
    { granted: false, hasConnection: true, pending: ['permissions'] },
  ])('workspace-only: granted $granted, connection $hasConnection leaves $pending', ({ granted, hasConnection, pending }) => {
    const out = reconcileProgress({ ...base, workspaceOnly: true, stored: null, granted, hasConnection });
    expect(out).toMatchObject({ currentStep: 'account', maxStepIndex: 5 });
    expect(Object.entries(out.stepStatus).filter(([, v]) => v === 'pending').map(([k]) => k)).toEqual(pending);
  });

  it('workspace-only keeps the stored step', () => {
    expect(reconcileProgress({ ...base, workspaceOnly: true, stored: stored({ currentStep: 'permissions' }) }).currentStep).toBe('permissions');
  });
});

describe('Back and advance', () => {
  it.each([
    { current: 'welcome', max: 0, mode: 'personal', only: false, want: null },
    { current: 'account', max: 3, mode: 'workspace', only: false, want: { currentStep: 'welcome', maxStepIndex: 3, authMode: 'personal' } },
    { current: 'keys', max: 3, mode: 'workspace', only: false, want: { currentStep: 'permissions', maxStepIndex: 3, authMode: 'workspace' } },
    { current: 'permissions', max: 2, mode: 'personal', only: true, want: { currentStep: 'account', maxStepIndex: 5, authMode: 'personal' } },
  ] as const)('Back from $current', ({ current, max, mode, only, want }) => {
    expect(backPatch({ current, maxStepIndex: max, authMode: mode, workspaceOnly: only })).toEqual(want);
  });

  const input = (over: Partial<AdvanceInput>): AdvanceInput => ({
    current: 'welcome',
    maxStepIndex: 0,
    authMode: 'personal',
    workspaceOnly: false,
    statuses: pendingStatuses(),
    patch: {},
    hasConnection: false,
    granted: false,
    enterpriseRequired: false,
    ...over,
  });

  it.each([
    { name: 'welcome leads to the account', over: {}, next: 'account' },
    { name: 'a stored connection skips the account', over: { hasConnection: true }, next: 'permissions' },
    { name: 'a required workspace keeps the account even with a connection', over: { hasConnection: true, enterpriseRequired: true }, next: 'account' },
    { name: 'granted permissions are passed on the way', over: { current: 'account', statuses: statuses(['welcome']), patch: { account: 'done' }, granted: true }, next: 'permissions' },
    { name: 'the model step marks everything through it', over: { current: 'keys', statuses: statuses(['welcome', 'account']), patch: doneThrough('keys') }, next: 'hotkey' },
    { name: 'a step marked pending before it is returned to first', over: { current: 'hotkey', statuses: statuses(['welcome', 'permissions', 'keys']), patch: { hotkey: 'done' } }, next: 'account' },
  ] as const)('$name', ({ over, next }) => {
    expect(advanceProgress(input(over as Partial<AdvanceInput>)).next).toBe(next);
  });

  it('skipping the account under a connection marks it done', () => {
    const result = advanceProgress(input({ hasConnection: true }));
    expect(result.stepStatus.account).toBe('done');
    expect(result.write).toMatchObject({ currentStep: 'permissions', maxStepIndex: 2 });
  });

  it('leaving permissions marks it done only when granted', () => {
    const from = { current: 'permissions' as const, statuses: statuses(['welcome', 'account']) };
    expect(advanceProgress(input({ ...from, granted: false })).next).toBe('permissions');
    expect(advanceProgress(input({ ...from, granted: true })).next).toBe('keys');
  });

  it('workspace-only after the connection finds nothing left and writes only the statuses', () => {
    const result = advanceProgress(
      input({ current: 'account', workspaceOnly: true, maxStepIndex: 5, statuses: statuses(['welcome', 'permissions', 'keys', 'hotkey', 'test']), patch: { account: 'done' } }),
    );
    expect(result.next).toBeNull();
    expect(result.write).toEqual({ stepStatus: statuses(['welcome', 'account', 'permissions', 'keys', 'hotkey', 'test']), maxStepIndex: 5 });
    expect(result.write).not.toHaveProperty('currentStep');
  });
});
