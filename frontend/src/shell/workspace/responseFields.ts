// Reading the workspace server's answers: fields of a given type, the JSON body, its error text.

export function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

export function nonBlank(value: unknown): string | undefined {
  return typeof value === 'string' && value.trim() !== '' ? value : undefined;
}

export async function jsonOrEmpty(response: Response): Promise<Record<string, unknown>> {
  try {
    const body = await response.json();
    return body !== null && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export async function readErrorText(response: Response, fallback: string): Promise<string> {
  let body: string;
  try {
    body = await response.text();
  } catch {
    return fallback;
  }
  if (body.trim() === '') return fallback;
  try {
    const parsed = JSON.parse(body) as unknown;
    if (parsed !== null && typeof parsed === 'object') {
      const fields = parsed as { error?: unknown; message?: unknown };
      const found = nonBlank(fields.error) ?? nonBlank(fields.message);
      if (found) return found;
    }
  } catch {
    // not JSON: the body itself
  }
  return body.trim();
}

export function isUuid(value: unknown): boolean {
  return typeof value === 'string' && /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i.test(value);
}
