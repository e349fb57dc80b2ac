import { useState, type FormEvent } from 'react';
import { rejectionText } from './bridge';
import { getActiveServerUrl, getPendingServerUrl } from './workspace/address';
import type { WorkspaceConnection } from './workspace/connection';
import { completeEmailAuth } from './workspace/signIn';

// The workspace step the main window shows while no workspace session is usable: e-mail and
// password against the chosen server. The set-up flow's own screens take its place once they exist.
export function WorkspaceSignIn({ onConnected }: { onConnected: (connection: WorkspaceConnection) => void }) {
  const [server, setServer] = useState(() => getPendingServerUrl() ?? getActiveServerUrl());
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError('');
    try {
      onConnected(await completeEmailAuth(server, email, password, false));
    } catch (err) {
      setError(rejectionText(err));
      setBusy(false);
    }
  };

  return (
    <main data-window="main" data-screen="workspace-sign-in" className="flex min-h-screen items-center justify-center p-6">
      <form onSubmit={(e) => void submit(e)} className="flex w-[340px] flex-col gap-3 rounded-lg bg-surface-3 p-6">
        <h1 className="text-[18px] font-semibold">Sign in to your workspace</h1>
        <label className="flex flex-col gap-1 text-[12.5px] text-muted-foreground">
          Server
          <input className="rounded-md bg-input px-2 py-1.5 text-foreground" value={server} onChange={(e) => setServer(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1 text-[12.5px] text-muted-foreground">
          Email
          <input className="rounded-md bg-input px-2 py-1.5 text-foreground" type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1 text-[12.5px] text-muted-foreground">
          Password
          <input className="rounded-md bg-input px-2 py-1.5 text-foreground" type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        {error && (
          <p role="alert" className="text-[12.5px] text-destructive">
            {error}
          </p>
        )}
        <button type="submit" className="btn-primary" disabled={busy}>
          Sign in
        </button>
      </form>
    </main>
  );
}
