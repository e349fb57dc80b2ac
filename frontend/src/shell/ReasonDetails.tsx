// The technical reason behind a sentence, folded away: the sentence says what is missing and what
// to do, and whoever needs the exact words (a bug report, a search) opens this.
export function ReasonDetails({ reason }: { reason: string }) {
  return (
    <details className="reason-details" data-testid="reason-details">
      <summary>Details</summary>
      <code>{reason}</code>
    </details>
  );
}
