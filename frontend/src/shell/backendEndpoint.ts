// What the core's answer to the address request says about the local backend service. Until the
// service is healthy the core refuses with its own "not started" text; any other refusal (a
// preview page, a poisoned lock) says nothing about the service either way.
import { rejectionText } from './bridge';
import { invoke } from './commandWrappers';
import type { BackendEndpoint } from './types';

export const BACKEND_NOT_STARTED = 'backend not yet started';

export type BackendServiceState = 'running' | 'not-running' | 'unknown';

export type EndpointReading =
  | { state: 'running'; endpoint: BackendEndpoint | null }
  | { state: 'not-running' | 'unknown'; endpoint: null };

export async function readBackendEndpoint(): Promise<EndpointReading> {
  try {
    const endpoint = await invoke<BackendEndpoint | null>('get_backend_endpoint', {});
    return { state: 'running', endpoint: endpoint ?? null };
  } catch (err) {
    return { state: rejectionText(err) === BACKEND_NOT_STARTED ? 'not-running' : 'unknown', endpoint: null };
  }
}
