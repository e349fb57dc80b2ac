// The set-up flow's stored progress and the rules that move it: normalising what storage holds,
// reconciling it with the account and the permissions, and picking the step Back or Continue leads to.
import { ONBOARDING_PROGRESS_KEY } from '../../shell/OnboardingErrorBoundary';
import { readStoredJson, removeStored, writeStored } from '../../shell/storage';

export const STEP_IDS = ['welcome', 'account', 'permissions', 'keys', 'hotkey', 'test'] as const;
export type StepId = (typeof STEP_IDS)[number];
export type StepState = 'pending' | 'done';
export type StepStatus = Record<StepId, StepState>;
export type AuthMode = 'personal' | 'workspace';

export const LAST_STEP_INDEX = STEP_IDS.length - 1;

export interface OnboardingProgress {
  version: 1;
  currentStep: StepId;
  maxStepIndex: number;
  authMode: AuthMode;
  stepStatus: StepStatus;
  updatedAt: number;
}

export type ProgressPatch = Partial<Omit<OnboardingProgress, 'version'>>;

export const isStepId = (value: unknown): value is StepId => (STEP_IDS as readonly unknown[]).includes(value);
export const stepIndex = (step: StepId) => STEP_IDS.indexOf(step);

export function pendingStatuses(): StepStatus {
  return { welcome: 'pending', account: 'pending', permissions: 'pending', keys: 'pending', hotkey: 'pending', test: 'pending' };
}

export function freshProgress(now: number): OnboardingProgress {
  return { version: 1, currentStep: 'welcome', maxStepIndex: 0, authMode: 'personal', stepStatus: pendingStatuses(), updatedAt: now };
}

// Field by field, so that one damaged member does not cost the rest of the record.
export function normaliseProgress(raw: unknown, now: number): OnboardingProgress {
  const r = raw !== null && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const currentStep = isStepId(r.currentStep) ? r.currentStep : 'welcome';
  const own = stepIndex(currentStep);
  const stored = typeof r.maxStepIndex === 'number' && Number.isFinite(r.maxStepIndex) ? r.maxStepIndex : own;
  const maxStepIndex = Math.max(own, Math.min(LAST_STEP_INDEX, Math.max(0, Math.floor(stored))));
  const stepStatus = pendingStatuses();
  const statuses = r.stepStatus !== null && typeof r.stepStatus === 'object' ? (r.stepStatus as Record<string, unknown>) : {};
  for (const step of STEP_IDS) if (statuses[step] === 'done') stepStatus[step] = 'done';
  return {
    version: 1,
    currentStep,
    maxStepIndex,
    authMode: r.authMode === 'workspace' ? 'workspace' : 'personal',
    stepStatus,
    updatedAt: typeof r.updatedAt === 'number' ? r.updatedAt : now,
  };
}

// Absent, unreadable or not an object: no progress.
export function readProgress(now = Date.now()): OnboardingProgress | null {
  const raw = readStoredJson(ONBOARDING_PROGRESS_KEY);
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return null;
  return normaliseProgress(raw, now);
}

export function mergeProgress(base: OnboardingProgress, patch: ProgressPatch, now: number): OnboardingProgress {
  const stepStatus = patch.stepStatus ? { ...base.stepStatus, ...patch.stepStatus } : base.stepStatus;
  return normaliseProgress({ ...base, ...patch, stepStatus, updatedAt: now }, now);
}

// Storage failures are swallowed by the storage helpers: the flow carries on from memory.
export function writeProgress(patch: ProgressPatch, now = Date.now()): OnboardingProgress {
  const next = mergeProgress(readProgress(now) ?? freshProgress(now), patch, now);
  writeStored(ONBOARDING_PROGRESS_KEY, JSON.stringify(next));
  return next;
}

export function clearProgress(): void {
  removeStored(ONBOARDING_PROGRESS_KEY);
}

export { setupPermissionsFound as permissionsGranted } from '../../shell/mainRules';

export interface ReconcileInput {
  stored: OnboardingProgress | null;
  workspaceOnly: boolean;
  hasConnection: boolean;
  granted: boolean;
  savedAuthMode: AuthMode | null;
  now: number;
}

export function reconcileProgress(input: ReconcileInput): OnboardingProgress {
  const { stored, now } = input;
  if (input.workspaceOnly) {
    return {
      version: 1,
      currentStep: stored?.currentStep ?? 'account',
      maxStepIndex: LAST_STEP_INDEX,
      authMode: input.savedAuthMode ?? stored?.authMode ?? 'personal',
      stepStatus: {
        welcome: 'done',
        account: input.hasConnection ? 'done' : 'pending',
        permissions: input.granted ? 'done' : 'pending',
        keys: 'done',
        hotkey: 'done',
        test: 'done',
      },
      updatedAt: now,
    };
  }
  const base = stored ?? freshProgress(now);
  const stepStatus = { ...base.stepStatus };
  let { currentStep, maxStepIndex } = base;
  if (input.hasConnection) {
    stepStatus.account = 'done';
    maxStepIndex = Math.max(maxStepIndex, stepIndex('account'));
  } else if (stepIndex(currentStep) > stepIndex('account')) {
    currentStep = 'account';
  }
  if (input.granted) {
    stepStatus.permissions = 'done';
    maxStepIndex = Math.max(maxStepIndex, stepIndex('permissions'));
  }
  return { ...base, currentStep, maxStepIndex, stepStatus, authMode: input.savedAuthMode ?? base.authMode, updatedAt: now };
}

export interface NavigationContext {
  current: StepId;
  maxStepIndex: number;
  authMode: AuthMode;
  workspaceOnly: boolean;
}

// The record Back writes, or null on the first step.
export function backPatch(ctx: NavigationContext): (ProgressPatch & { currentStep: StepId; authMode: AuthMode }) | null {
  const index = stepIndex(ctx.current);
  if (index <= 0) return null;
  const target = STEP_IDS[index - 1];
  return {
    currentStep: target,
    maxStepIndex: ctx.workspaceOnly ? LAST_STEP_INDEX : Math.max(ctx.maxStepIndex, index - 1),
    authMode: target === 'welcome' ? 'personal' : ctx.authMode,
  };
}

export interface AdvanceInput extends NavigationContext {
  statuses: StepStatus;
  patch: Partial<StepStatus>;
  hasConnection: boolean;
  granted: boolean;
  enterpriseRequired: boolean;
}

export interface AdvanceResult {
  next: StepId | null;
  stepStatus: StepStatus;
  write: ProgressPatch;
}

export function advanceProgress(input: AdvanceInput): AdvanceResult {
  const stepStatus: StepStatus = { ...input.statuses, ...input.patch };
  const leaving = input.current;
  if (leaving === 'welcome' || (leaving === 'account' && input.hasConnection) || (leaving === 'permissions' && input.granted)) {
    stepStatus[leaving] = 'done';
  }
  const pick = () => STEP_IDS.find((step) => stepStatus[step] !== 'done') ?? null;
  let next = pick();
  while (next === 'account' && !input.enterpriseRequired && input.hasConnection) {
    stepStatus.account = 'done';
    next = pick();
  }
  if (next === null) {
    return { next, stepStatus, write: input.workspaceOnly ? { stepStatus, maxStepIndex: LAST_STEP_INDEX } : { stepStatus } };
  }
  const maxStepIndex = input.workspaceOnly ? LAST_STEP_INDEX : Math.max(input.maxStepIndex, stepIndex(next));
  return { next, stepStatus, write: { currentStep: next, maxStepIndex, stepStatus, authMode: input.authMode } };
}

// Every step from the first up to and including this one, marked done.
export function doneThrough(step: StepId): Partial<StepStatus> {
  const patch: Partial<StepStatus> = {};
  for (const id of STEP_IDS.slice(0, stepIndex(step) + 1)) patch[id] = 'done';
  return patch;
}

