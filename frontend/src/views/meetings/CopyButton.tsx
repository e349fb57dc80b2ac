// A copy button that says "Copied" for a moment after a successful copy.
import { useEffect, useRef, useState } from 'react';
import { CheckIcon, CopyIcon } from '../../shell/icons';

export const COPIED_MS = 1_500;

// Plain text to the system clipboard; answers whether it got there.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export function CopyButton({ label, onCopy, disabled }: { label: string; onCopy: () => Promise<boolean>; disabled?: boolean }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const click = async () => {
    if (!(await onCopy())) return;
    clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <button type="button" className="btn-ghost meeting-copy" disabled={disabled} data-copied={copied || undefined} onClick={() => void click()}>
      {copied ? <CheckIcon size={13} /> : <CopyIcon size={13} />}
      {copied ? 'Copied' : label}
    </button>
  );
}
