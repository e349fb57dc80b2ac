import { describe, expect, it } from 'vitest';
import { assistantAllowed, navSections } from '../../../src/shell/sidebar/navigation';
import { ASSISTANT_ALLOWED_EMAILS, parseEmailList } from '../../../src/shell/settings';

const ALLOWED = ['kelo-tester@example.test'];

const ids = (sections: ReturnType<typeof navSections>) => sections.map((s) => `${s.title}: ${s.items.map((i) => i.id).join(' ')}`);

describe('sidebar navigation', () => {
  const GENERAL = 'General: dashboard insights history vocabulary learnings buckets';
  it.each([
    { name: 'not connected', connection: null, list: ALLOWED, shown: [GENERAL] },
    { name: 'connected, not on the list', connection: { email: 'ada@example.test' }, list: ALLOWED, shown: [GENERAL, 'Enterprise: meetings'] },
    { name: 'connected, empty list', connection: { email: 'kelo-tester@example.test' }, list: [], shown: [GENERAL, 'Enterprise: meetings'] },
    { name: 'allow-listed', connection: { email: 'kelo-tester@example.test' }, list: ALLOWED, shown: [GENERAL, 'Enterprise: meetings kelo'] },
    { name: 'allow-listed, other case and blanks', connection: { email: '  Kelo-Tester@EXAMPLE.test \t' }, list: ALLOWED, shown: [GENERAL, 'Enterprise: meetings kelo'] },
    { name: 'connected without an e-mail', connection: { email: '' }, list: ['', ...ALLOWED], shown: [GENERAL, 'Enterprise: meetings'] },
    { name: 'a longer address that contains a listed one', connection: { email: 'xkelo-tester@example.test' }, list: ALLOWED, shown: [GENERAL, 'Enterprise: meetings'] },
  ])('$name', ({ connection, list, shown }) => {
    expect(ids(navSections(connection, list))).toEqual(shown);
  });

  it('labels the learnings entry as new and nothing else', () => {
    const badges = navSections({ email: 'kelo-tester@example.test' }, ALLOWED).flatMap((s) => s.items.filter((i) => i.badge));
    expect(badges).toEqual([{ id: 'learnings', label: 'Learnings', badge: 'New' }]);
  });

  it('offers the assistant to nobody unless the build lists someone', () => {
    // Unit tests build no settings: the list is empty, as in a default build.
    expect(ASSISTANT_ALLOWED_EMAILS).toEqual([]);
    expect(assistantAllowed('kelo-tester@example.test')).toBe(false);
  });

  it.each([
    { text: undefined, list: [] },
    { text: '', list: [] },
    { text: ' A@Example.test ,b@example.test;;c@example.test  ', list: ['a@example.test', 'b@example.test', 'c@example.test'] },
  ])('the build list "$text"', ({ text, list }) => {
    expect(parseEmailList(text)).toEqual(list);
  });
});
