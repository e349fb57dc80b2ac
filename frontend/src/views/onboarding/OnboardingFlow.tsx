// The full-window set-up: welcome, account, permissions, speech model, hotkey and a live practice
// dictation. Progress is stored after every move, so a reload resumes at the same step.
import { useCallback, useEffect, useRef, useState } from 'react';
import { rejectionText } from '../../shell/bridge';
import { readCloudReadiness, type CloudReadiness } from '../../shell/cloudReadiness';
import { getPreferences, invoke, patchPreferences } from '../../shell/commandWrappers';
import { subscribeEvent } from '../../shell/events';
import type { AppSnapshot } from '../../shell/types';
import { loadSavedAuthMode } from '../../shell/workspace/authMode';
import { getConnection, type WorkspaceConnection } from '../../shell/workspace/connection';
import { DEFAULT_RECORD_KEY, recordKeyMode, resolveRecordKey, type RecordKeyId } from '../recordKeys';
import { downloadPercent, type DownloadProgress } from '../settings/speechModels';
import { OnboardingStepFrame } from './OnboardingStepFrame';
import {
  STEP_IDS,
  advanceProgress,
  backPatch,
  clearProgress,
  doneThrough,
  mergeProgress,
  permissionsGranted,
  readProgress,
  reconcileProgress,
  stepIndex,
  writeProgress,
  type AuthMode,
  type OnboardingProgress,
  type ProgressPatch,
  type StepStatus,
} from './progress';
import {
  HINGLISH_FILE,
  TEXTS,
  checkSpeechSetup,
  downloadAssignedModel,
  downloadEventUpdate,
  localReady,
  usesNemotron,
  type CoreCall,
  type ModelStatus,
  type SetupPolicy,
} from './speechSetup';
import { stepTexts, textPlatform } from './stepTexts';
import { AccountStep } from './steps/AccountStep';
import { HotkeyStep, PermissionsStep, WelcomeStep } from './steps/SimpleSteps';
import { ModelStep } from './steps/ModelStep';
import { PracticeStep } from './steps/PracticeStep';
import '../../styles/onboarding.css';

export const PERMISSION_POLL_MS = 3000;
export const PERMISSION_ADVANCE_MS = 700;

export interface OnboardingFlowProps {
  snapshot: AppSnapshot | null;
  enterpriseRequired: boolean;
  workspaceOnly: boolean;
  initialProgress?: OnboardingProgress | null;
  onMicrophone: () => void | Promise<void>;
  onAccessibility: () => void | Promise<void>;
  onInputMonitoring: () => void | Promise<void>;
  onRefreshPermissions?: () => void | Promise<void>;
  onWorkspaceConnected: (connection: WorkspaceConnection) => void;
  onFinish: () => void;
}

const call: CoreCall = (command, args = {}) => invoke(command, args);
const hasConnection = () => getConnection() !== null;

export function OnboardingFlow(props: OnboardingFlowProps) {
  const { snapshot, enterpriseRequired, workspaceOnly } = props;
  const [progress, setProgress] = useState<OnboardingProgress>(() =>
    reconcileProgress({
      stored: props.initialProgress ?? readProgress(),
      workspaceOnly,
      hasConnection: hasConnection(),
      granted: false,
      savedAuthMode: loadSavedAuthMode(),
      now: Date.now(),
    }),
  );
  const [manual, setManual] = useState(false);
  const [prefs, setPrefs] = useState<Record<string, unknown> | null>(null);
  const [policy, setPolicy] = useState<SetupPolicy | null>(null);
  const [cloudReadiness, setCloudReadiness] = useState<CloudReadiness>({ state: 'checking' });
  const [dictation, setDictation] = useState<ModelStatus | null>(null);
  const [nemotron, setNemotron] = useState<ModelStatus | null>(null);
  const [dictationProgress, setDictationProgress] = useState<DownloadProgress | null>(null);
  const [nemotronProgress, setNemotronProgress] = useState<DownloadProgress | null>(null);
  const [modelError, setModelError] = useState('');
  const [downloadBusy, setDownloadBusy] = useState(false);
  const [saveError, setSaveError] = useState('');
  const [saving, setSaving] = useState(false);
  const [checking, setChecking] = useState(true);

  const granted = permissionsGranted(snapshot);
  const step = progress.currentStep;
  const latest = useRef({ progress, granted, enterpriseRequired, workspaceOnly });
  latest.current = { progress, granted, enterpriseRequired, workspaceOnly };

  // Keeps memory and storage in step: the patch goes over what this page holds, so a storage that
  // fails or was cleared elsewhere does not throw the flow back.
  const commit = useCallback((patch: ProgressPatch) => {
    const now = Date.now();
    const next = mergeProgress(latest.current.progress, patch, now);
    writeProgress(next, now);
    latest.current.progress = next;
    setProgress(next);
  }, []);

  // The first snapshot settles what the account and the permissions already allow; once per mount.
  const reconciled = useRef(false);
  useEffect(() => {
    if (!snapshot || reconciled.current) return;
    reconciled.current = true;
    // What storage holds now: a move made before the snapshot came is kept, while a flow that
    // turned workspace-only meanwhile does not inherit the normal form's starting step.
    const next = reconcileProgress({
      stored: readProgress(),
      workspaceOnly,
      hasConnection: hasConnection(),
      granted: permissionsGranted(snapshot),
      savedAuthMode: loadSavedAuthMode(),
      now: Date.now(),
    });
    commit(next);
  }, [snapshot, workspaceOnly, commit]);

  const setAuthMode = useCallback((mode: AuthMode) => commit({ authMode: mode }), [commit]);

  const advance = useCallback(
    (patch: Partial<StepStatus>) => {
      setManual(false);
      const now = latest.current;
      const result = advanceProgress({
        current: now.progress.currentStep,
        maxStepIndex: now.progress.maxStepIndex,
        authMode: now.progress.authMode,
        workspaceOnly: now.workspaceOnly,
        statuses: now.progress.stepStatus,
        patch,
        hasConnection: hasConnection(),
        granted: now.granted,
        enterpriseRequired: now.enterpriseRequired,
      });
      commit(result.write);
    },
    [commit],
  );

  const back = useCallback(() => {
    const now = latest.current.progress;
    const patch = backPatch({ current: now.currentStep, maxStepIndex: now.maxStepIndex, authMode: now.authMode, workspaceOnly: latest.current.workspaceOnly });
    if (!patch) return;
    setManual(true);
    commit(patch);
  }, [commit]);

  // Preferences for the record key, once.
  useEffect(() => {
    let live = true;
    void getPreferences().then((answer) => {
      if (live && answer) setPrefs(answer);
    });
    return () => {
      live = false;
    };
  }, []);

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const runCheck = useCallback(async () => {
    setChecking(true);
    setModelError('');
    const result = await checkSpeechSetup(call);
    if (!alive.current) return;
    if (result.policy) setPolicy(result.policy);
    if (result.dictation) setDictation(result.dictation);
    if (result.nemotron) setNemotron(result.nemotron);
    setModelError(result.error);
    setChecking(false);
  }, []);

  useEffect(() => {
    void runCheck();
  }, [runCheck]);

  // On the cloud path the step says what the speech runtime found, not a fixed "ready".
  const cloudLocked = policy?.setup_kind === 'cloud_locked';
  useEffect(() => {
    if (!cloudLocked) return;
    let live = true;
    void readCloudReadiness(call).then((found) => {
      if (live) setCloudReadiness(found);
    });
    return () => {
      live = false;
    };
  }, [cloudLocked]);

  // Download progress arrives as events, whoever started the download.
  useEffect(() => {
    const follow = (event: 'meeting-model-download' | 'nemotron-model-download') => (payload: unknown) => {
      const update = downloadEventUpdate(event, payload);
      if (update.kind === 'ignore') return;
      if (update.model === 'nemotron') setNemotronProgress(update.progress);
      else setDictationProgress(update.progress);
      if (update.error !== undefined) setModelError(update.error);
      if (!update.recheck) return;
      if (update.model === 'nemotron') void runCheck();
      else
        call('dictation_model_status', {}).then(
          (status) => {
            if (alive.current) setDictation((status ?? {}) as ModelStatus);
          },
          (err) => {
            if (alive.current) setModelError(rejectionText(err));
          },
        );
    };
    const offs = [subscribeEvent('meeting-model-download', follow('meeting-model-download')), subscribeEvent('nemotron-model-download', follow('nemotron-model-download'))];
    return () => {
      for (const off of offs) off();
    };
  }, [runCheck]);

  // Permissions: read afresh on entering the step (a snapshot taken before the record key's hook
  // was up would stand otherwise), poll while waiting, and move on shortly after the grant unless
  // the user came back here.
  const refresh = props.onRefreshPermissions;
  const latestRefresh = useRef(refresh);
  latestRefresh.current = refresh;
  useEffect(() => {
    if (step === 'permissions') void latestRefresh.current?.();
  }, [step]);
  useEffect(() => {
    if (step !== 'permissions' || granted || !refresh) return;
    const timer = setInterval(() => void refresh(), PERMISSION_POLL_MS);
    return () => clearInterval(timer);
  }, [step, granted, refresh]);
  useEffect(() => {
    if (step !== 'permissions' || !granted || manual) return;
    const timer = setTimeout(() => advance({ permissions: 'done' }), PERMISSION_ADVANCE_MS);
    return () => clearTimeout(timer);
  }, [step, granted, manual, advance]);

  const ready = localReady(policy, dictation, nemotron);
  const modelStatus = usesNemotron(policy) ? nemotron : dictation;
  const percent = downloadPercent(usesNemotron(policy) ? nemotronProgress : dictationProgress);

  const download = async () => {
    setDownloadBusy(true);
    setModelError('');
    setSaveError('');
    const failure = await downloadAssignedModel(call, policy);
    if (!alive.current) return;
    if (failure) setModelError(failure);
    else await runCheck();
    setDownloadBusy(false);
  };

  const cancel = () => {
    call('meeting_cancel_model_download', { name: HINGLISH_FILE }).catch(() => {});
    setDictationProgress(null);
  };

  const continueLocal = async () => {
    if (!ready) {
      setSaveError(TEXTS.downloadFirst);
      return;
    }
    setSaving(true);
    setSaveError('');
    try {
      if (!policy?.local_model) throw new Error(TEXTS.noLocalModel);
      await call('choose_installed_local_model', { model: policy.local_model });
      advance(doneThrough('keys'));
    } catch (err) {
      setSaveError(rejectionText(err) || TEXTS.saveFailed);
    }
    if (alive.current) setSaving(false);
  };

  const keyPlatform = snapshot?.platform ?? 'macos';
  const keyId = typeof prefs?.record_hotkey === 'string' ? prefs.record_hotkey : DEFAULT_RECORD_KEY;
  const key = resolveRecordKey(keyId, keyPlatform);
  const keyMode = recordKeyMode(key.id, keyPlatform);

  const chooseKey = async (id: RecordKeyId) => {
    const answer = await patchPreferences({ record_hotkey: id });
    if (answer && alive.current) setPrefs(answer);
  };

  const finish = () => {
    clearProgress();
    props.onFinish();
  };

  const [signUp, setSignUp] = useState(true);
  const [heldConnection, setHeldConnection] = useState<WorkspaceConnection | null>(null);

  const platform = textPlatform(snapshot?.platform);
  const texts = stepTexts({
    step,
    platform,
    policy,
    policyError: !checking && modelError !== '' && !policy,
    localReady: ready,
    authMode: progress.authMode,
    signUp,
    connectionHeld: heldConnection !== null,
    workspaceOnly,
    keyLabel: key.label,
    keyMode,
    cloudReadiness: cloudReadiness.state,
  });
  const index = stepIndex(step);

  const frameBack = () => {
    // In the workspace form Back returns to the personal form first.
    if (step === 'account' && progress.authMode === 'workspace') {
      setHeldConnection(null);
      setAuthMode('personal');
      return;
    }
    back();
  };

  let body;
  switch (step) {
    case 'welcome':
      body = <WelcomeStep onStart={() => advance({ welcome: 'done' })} />;
      break;
    case 'account':
      body = (
        <AccountStep
          authMode={progress.authMode}
          setAuthMode={setAuthMode}
          signUp={signUp}
          setSignUp={setSignUp}
          held={heldConnection}
          setHeld={setHeldConnection}
          enterpriseRequired={enterpriseRequired}
          workspaceOnly={workspaceOnly}
          onConnected={(connection) => {
            props.onWorkspaceConnected(connection);
            advance({ account: 'done' });
          }}
        />
      );
      break;
    case 'permissions':
      body = (
        <PermissionsStep
          pc={platform !== 'macos'}
          linux={platform === 'linux'}
          keyLabel={key.label}
          onCheckAgain={props.onRefreshPermissions}
          snapshot={snapshot}
          granted={granted}
          onMicrophone={props.onMicrophone}
          onAccessibility={props.onAccessibility}
          onInputMonitoring={props.onInputMonitoring}
          onContinue={() => advance({ permissions: 'done' })}
        />
      );
      break;
    case 'keys':
      body = (
        <ModelStep
          policy={policy}
          cloudReadiness={cloudReadiness}
          platform={snapshot?.platform}
          checking={checking}
          modelError={modelError}
          ready={ready}
          sizeBytes={typeof modelStatus?.size_bytes === 'number' ? modelStatus.size_bytes : 0}
          percent={percent}
          downloadBusy={downloadBusy}
          saving={saving}
          saveError={saveError}
          onRetry={() => void runCheck()}
          onDownload={() => void download()}
          onCancel={cancel}
          onContinueCloud={() => advance(doneThrough('keys'))}
          onContinueLocal={() => void continueLocal()}
        />
      );
      break;
    case 'hotkey':
      body = <HotkeyStep value={keyId} platform={keyPlatform} onChange={(id) => void chooseKey(id)} onContinue={() => advance({ hotkey: 'done' })} />;
      break;
    case 'test':
      body = <PracticeStep keyLabel={key.label} keyMode={keyMode} onFinish={finish} />;
      break;
  }

  return (
    <main data-window="main" data-screen="onboarding" data-onboarding-step={step} data-workspace-only={workspaceOnly ? 'true' : 'false'} className="onb-root">
      <OnboardingStepFrame
        step={step}
        index={index}
        count={STEP_IDS.length}
        {...texts}
        onBack={index > 0 ? frameBack : undefined}
        focusTitle={step !== 'test'}
      >
        {body}
      </OnboardingStepFrame>
    </main>
  );
}
