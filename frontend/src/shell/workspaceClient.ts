// `workspaceClient`: the main window's connection to its workspace server in one object, for callers
// that take the client as a whole. Each concern lives in its own module under workspace/.
import { companyVocabStatus, syncCompanyVocab } from './localBackend';
import {
  forgetWorkspaceUrl,
  getActiveServerUrl,
  getPendingServerUrl,
  getRecentWorkspaceUrls,
  getServerUrlMode,
  getServerUrlOverride,
  normalizeServerUrl,
  rememberWorkspaceUrl,
  setPendingServerUrl,
} from './workspace/address';
import { deriveAuthMode, loadSavedAuthMode, saveAuthMode } from './workspace/authMode';
import {
  applyServerUrlConfig,
  disconnect,
  disconnectEnterprise,
  getConnection,
  isConnected,
  loadWorkspaceToken,
  saveConnection,
} from './workspace/connection';
import { repairEnterpriseConnection, restoreConnectionFromLocalBackend } from './workspace/connectionRepair';
import {
  clientPayload,
  ensureDesktopRegistered,
  registerClient,
  sendHeartbeat,
  uploadUserVocabSummary,
} from './workspace/desktopClient';
import { fetchWithTimeout } from './workspace/fetchWithTimeout';
import { exportMeetingToLark } from './workspace/larkExport';
import { isUuid, readErrorText } from './workspace/responseFields';
import { checkConnection, fetchAuthenticatedAccount, validateServer } from './workspace/serverChecks';
import { completeAuth, completeEmailAuth } from './workspace/signIn';
import { activateWorkspace, deactivateWorkspace, ensureActiveWorkspace, listWorkspaces } from './workspace/workspaces';

export const workspaceClient = {
  loadWorkspaceToken,
  normalizeServerUrl,
  readErrorText,
  isUuid,
  fetchWithTimeout,
  getServerUrlMode,
  getServerUrlOverride,
  getActiveServerUrl,
  applyServerUrlConfig,
  deriveAuthMode,
  saveAuthMode,
  loadSavedAuthMode,
  setPendingServerUrl,
  getPendingServerUrl,
  getRecentWorkspaceUrls,
  rememberWorkspaceUrl,
  forgetWorkspaceUrl,
  isConnected,
  getConnection,
  saveConnection,
  disconnect,
  disconnectEnterprise,
  validateServer,
  checkConnection,
  fetchAuthenticatedAccount,
  repairEnterpriseConnection,
  restoreConnectionFromLocalBackend,
  completeAuth,
  completeEmailAuth,
  listWorkspaces,
  activateWorkspace,
  deactivateWorkspace,
  ensureActiveWorkspace,
  clientPayload,
  registerClient,
  sendHeartbeat,
  ensureDesktopRegistered,
  companyVocabStatus,
  syncCompanyVocab,
  uploadUserVocabSummary,
  exportMeetingToLark,
};
