// Where the C++ build put the asset server and the front end's build output.
import { resolve } from 'node:path';

export const buildDir = resolve(process.env.TOLVANE_BUILD_DIR ?? resolve(import.meta.dirname, '../../../../build'));

export const assetServerPath = process.env.TOLVANE_ASSET_SERVER ?? resolve(buildDir, 'desktop/config/hesk_asset_server');
export const distDir = process.env.TOLVANE_FRONTEND_DIST ?? resolve(buildDir, 'frontend/dist');
export const workspaceServerPath =
  process.env.TOLVANE_FAKE_WORKSPACE_SERVER ?? resolve(buildDir, 'testing/fake_workspace_server/fake-workspace-server');
// The program's resolved capability table, written by the build (hesk_capability_table).
export const capabilityTablePath =
  process.env.TOLVANE_CAPABILITY_TABLE ?? resolve(buildDir, 'desktop/config/capabilities.json');
// The fake backend service, which a test's program may start as its backend.
export const fakeBackendPath =
  process.env.TOLVANE_FAKE_BACKEND ?? resolve(buildDir, 'testing/fake_backend_service/fake-backend-service');
// The private sound server and the scripted whisper tool a live meeting of the real program uses.
export const testPulseServerPath =
  process.env.TOLVANE_TEST_PULSE_SERVER ?? resolve(buildDir, 'testing/pulse/test-pulse-server');
export const fakeWhisperCliPath =
  process.env.TOLVANE_FAKE_WHISPER_CLI ?? resolve(buildDir, 'testing/fake_whisper_cli/fake-whisper-cli');
// The stand-in for the language-model provider of the meeting features.
export const fakeLlmServerPath =
  process.env.TOLVANE_FAKE_LLM_SERVER ?? resolve(buildDir, 'testing/fake_llm_server/fake-llm-server');
