import { describe, expect, it } from 'vitest';
import { isUuid, readErrorText } from '../../../src/shell/workspace/responseFields';
import { ACCOUNT, useWorkspaceFixture } from './fixture';

useWorkspaceFixture();

describe('readErrorText', () => {
  it.each([
    { name: 'JSON error', body: '{"error":"Seat limit reached"}', text: 'Seat limit reached' },
    { name: 'JSON message when error is blank', body: '{"error":"  ","message":"Try later"}', text: 'Try later' },
    { name: 'JSON without either', body: '{"code":7}', text: '{"code":7}' },
    { name: 'plain text trimmed', body: '  gateway down \n', text: 'gateway down' },
    { name: 'blank body', body: '   ', text: 'fallback' },
    { name: 'empty body', body: '', text: 'fallback' },
  ])('$name', async ({ body, text }) => {
    expect(await readErrorText(new Response(body, { status: 400 }), 'fallback')).toBe(text);
  });
});

describe('isUuid', () => {
  it.each([
    { value: ACCOUNT.id, ok: true },
    { value: ACCOUNT.id.toUpperCase(), ok: true },
    { value: '3f2b8c1e-9a4d-6e6b-8c2f-5d7a1b9e0c34', ok: false }, // version 6
    { value: '3f2b8c1e-9a4d-4e6b-7c2f-5d7a1b9e0c34', ok: false }, // variant 7
    { value: 'local-backend', ok: false },
    { value: 42, ok: false },
  ])('$value', ({ value, ok }) => {
    expect(isUuid(value)).toBe(ok);
  });
});
