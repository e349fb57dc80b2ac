// Exporting meeting minutes to a Lark document through the workspace server.
import { credentialsAllowed, stripTrailingSlashes } from './address';
import { getConnection } from './connection';
import { INSECURE_SERVER_TEXT, bearer } from './fetchWithTimeout';
import { jsonOrEmpty, text } from './responseFields';

export interface LarkExportPayload {
  title: string;
  summary: string;
  action_items: { title: string; assignee: string | null }[];
  decisions: string[];
}

export type LarkExportResult =
  | { ok: true; url: string; inSharedFolder: boolean; warning: string | null }
  | { ok: false; code: string; message: string };

export async function exportMeetingToLark(payload: LarkExportPayload): Promise<LarkExportResult> {
  const connection = getConnection();
  if (!connection?.jwt || !connection.serverUrl) {
    return { ok: false, code: 'not_connected', message: 'Not connected to your workspace.' };
  }
  const address = `${stripTrailingSlashes(connection.serverUrl)}/v1/lark/export-doc`;
  if (!credentialsAllowed(address)) return { ok: false, code: 'insecure_server', message: INSECURE_SERVER_TEXT };
  let response: Response;
  try {
    response = await fetch(address, {
      method: 'POST',
      headers: bearer(connection.jwt, { 'Content-Type': 'application/json' }),
      body: JSON.stringify(payload),
    });
  } catch {
    return { ok: false, code: 'offline', message: "You're offline — try again." };
  }
  if (response.status === 401) {
    return { ok: false, code: 'unauthorized', message: 'Your session expired — reconnect and try again.' };
  }
  const body = await jsonOrEmpty(response);
  if (response.status === 404 && text(body.error) === undefined) {
    return {
      ok: false,
      code: 'endpoint_missing',
      message: "Lark export isn't available on your workspace server yet — it needs to be updated.",
    };
  }
  if (response.ok) {
    return {
      ok: true,
      url: text(body.url) ?? '',
      inSharedFolder: body.in_shared_folder === true,
      warning: text(body.content_warning) ?? null,
    };
  }
  return {
    ok: false,
    code: text(body.code) ?? 'error',
    message: text(body.error) ?? `Lark export failed (${response.status}).`,
  };
}
