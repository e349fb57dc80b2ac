// A stand-in for fetch in Node tests: answers by "METHOD url" from a table (a reply, a thrown
// error, or a function) and records every request with its headers and body.
import { vi } from 'vitest';

export type FetchAnswer =
  | { status?: number; json?: unknown; text?: string }
  | { throws: Error }
  | ((request: SeenRequest) => Response | Promise<Response>);

export interface SeenRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string | null;
  signal: AbortSignal | null;
}

export interface FakeFetch {
  seen: SeenRequest[];
  answers: Map<string, FetchAnswer>;
  paths(): string[];
}

function toResponse(answer: { status?: number; json?: unknown; text?: string }): Response {
  const status = answer.status ?? 200;
  const body = answer.text ?? (answer.json === undefined ? '' : JSON.stringify(answer.json));
  return new Response(status === 204 ? null : body, { status });
}

export function installFakeFetch(answers: Record<string, FetchAnswer> = {}): FakeFetch {
  const fake: FakeFetch = {
    seen: [],
    answers: new Map(Object.entries(answers)),
    paths: () => fake.seen.map((r) => `${r.method} ${r.url}`),
  };
  vi.stubGlobal('fetch', async (input: string, init: RequestInit = {}) => {
    const method = (init.method ?? 'GET').toUpperCase();
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((value, key) => {
      headers[key] = value;
    });
    const request: SeenRequest = {
      method,
      url: String(input),
      headers,
      body: typeof init.body === 'string' ? init.body : null,
      signal: init.signal ?? null,
    };
    fake.seen.push(request);
    const answer = fake.answers.get(`${method} ${request.url}`);
    if (!answer) throw new TypeError('Failed to fetch');
    if (typeof answer === 'function') return answer(request);
    if ('throws' in answer) throw answer.throws;
    return toResponse(answer);
  });
  return fake;
}
