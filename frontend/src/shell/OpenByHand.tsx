// An address the program could not open in a browser: shown whole, selectable and with a copy
// button, so the user can open it in a browser of their own.
import { CopyButton, copyText } from '../views/meetings/CopyButton';

export function OpenByHand({ address, lead }: { address: string; lead: string }) {
  return (
    <div className="open-by-hand" data-testid="open-by-hand">
      <p className="open-by-hand-lead">{lead}</p>
      <div className="open-by-hand-row">
        <input
          className="st-input open-by-hand-address"
          readOnly
          aria-label="Address to open in your browser"
          value={address}
          onFocus={(event) => event.currentTarget.select()}
        />
        <CopyButton label="Copy" onCopy={() => copyText(address)} />
      </div>
    </div>
  );
}
