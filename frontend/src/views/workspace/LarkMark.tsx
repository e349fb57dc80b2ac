// The identity service's mark: three filled shapes on a 34.2 × 25.37 canvas, scaled to `size` wide.
export function LarkMark({ size = 18 }: { size?: number }) {
  return (
    <svg width={size} height={(size * 25.37) / 34.2} viewBox="0 0 34.2 25.37" aria-hidden="true" className="ws-lark-mark">
      <path fill="#4bc0ae" d="M7.6 1.2h11.7c1.6 1.5 3.2 3.8 4.3 6.3l-5.9 4.1C14.6 8.3 11.3 4.3 7.6 1.2Z" />
      <path fill="#4c6eb5" d="M0 8.6c4.9 4.6 10.8 8.4 17.3 10.6 4.7 1.6 9-0.4 11.6-3.6-3.5 4.8-8.9 8.7-15.2 8.7C8.3 24.3 3.3 21.9 0 19.2Z" />
      <path fill="#214295" d="M13.2 14.3c4.2-3.8 8.4-7.6 14.3-8.2 2.4-0.2 4.6 0.3 6.7 1.4-2.3 1.1-3.8 3.3-5.3 5.8-2.5 4-6.4 6.7-11.4 5.6-1.5-0.3-3-1-4.3-1.9Z" />
    </svg>
  );
}
