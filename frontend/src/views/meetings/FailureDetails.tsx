// The engine's own line behind a failure sentence, folded away under Details; nothing when the
// sentence is that line already.
export function FailureDetails({ sentence, error }: { sentence: string; error: string }) {
  if (sentence === error.trim()) return null;
  return (
    <details className="meeting-failure-details">
      <summary>Details</summary>
      <p className="meeting-failure-engine">{error}</p>
    </details>
  );
}
