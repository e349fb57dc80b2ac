// What the program says about the system's credential store (`get_credential_store`), in words:
// what is missing and what to do about it. The store's own reason stays out of the sentences;
// the pages show it behind a details control, and the program's log has it too. The program
// connects to the store as it starts, so every remedy ends with starting Tolvane again.

export interface CredentialStoreProblem {
  missing: string; // a clause: what is not there
  remedy: string; // a sentence: what to do
  detail: string; // the store's own reason, for the details control
}

const START_A_KEYRING = 'Start a keyring, such as GNOME Keyring, then start Tolvane again.';

const RULES: { test: RegExp; missing: string; remedy: string }[] = [
  {
    test: /^no session bus/i,
    missing: 'this session has no message bus (D-Bus), so no keyring can be reached',
    remedy: 'Start Tolvane from a desktop session that runs a keyring, such as GNOME Keyring.',
  },
  { test: /^no Secret Service/i, missing: 'no keyring is running in this session', remedy: START_A_KEYRING },
  { test: /^no credential store is connected/i, missing: 'no keyring is connected', remedy: START_A_KEYRING },
];

export function credentialStoreProblem(reason: string): CredentialStoreProblem {
  const detail = reason.trim();
  const rule = RULES.find((r) => r.test.test(detail));
  if (rule) return { missing: rule.missing, remedy: rule.remedy, detail };
  return {
    missing: 'the system keyring could not be used',
    remedy: 'Check that your keyring, such as GNOME Keyring, runs and is unlocked, then start Tolvane again.',
    detail,
  };
}

// The answer of `get_credential_store`: the problem when there is no store, null when there is
// one, undefined when the answer says neither.
export function readCredentialStore(answer: unknown): CredentialStoreProblem | null | undefined {
  if (!answer || typeof answer !== 'object') return undefined;
  const { available, reason } = answer as { available?: unknown; reason?: unknown };
  if (available === true) return null;
  if (available !== false) return undefined;
  return credentialStoreProblem(typeof reason === 'string' ? reason : '');
}

// A failed save of a secret: the store's problem when that is what it says, else none.
const STORE_FAILURE = /credential store is unavailable: (.*)$|(no credential store is connected)/is;

export function credentialStoreFailure(error: string): CredentialStoreProblem | null {
  const match = STORE_FAILURE.exec(error);
  if (!match) return null;
  const problem = credentialStoreProblem(match[1] ?? match[2] ?? '');
  return { ...problem, detail: error.trim() };
}
