import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { expect, test } from './harness/test';
import { distDir } from './harness/paths';
import { origin } from './harness/fakeBridge';

function builtFiles(root: string, dir = root): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? builtFiles(root, path) : ['/' + relative(root, path).split('\\').join('/')];
  });
}

test('the asset server answers every built file with the same bytes', async ({ request }) => {
  const keys = builtFiles(distDir);
  expect(keys).toContain('/index.html');
  expect(keys.filter((k) => k.endsWith('.js')).length).toBeGreaterThanOrEqual(2);
  for (const key of keys) {
    const response = await request.get(origin() + key);
    expect(response.status(), key).toBe(200);
    expect(Buffer.compare(await response.body(), readFileSync(join(distDir, key.slice(1)))), key).toBe(0);
  }
});

test('window addresses and unknown paths get the entry page', async ({ request }) => {
  const entry = readFileSync(join(distDir, 'index.html'));
  for (const path of ['/', '/index.html?view=statusbar', '/?view=meeting-pill', '/no/such/view']) {
    const response = await request.get(origin() + path);
    expect(response.status(), path).toBe(200);
    expect(response.headers()['content-type'], path).toBe('text/html; charset=utf-8');
    expect(response.headers()['content-security-policy'], path).toBe("frame-ancestors 'none'");
    expect(Buffer.compare(await response.body(), entry), path).toBe(0);
  }
});
