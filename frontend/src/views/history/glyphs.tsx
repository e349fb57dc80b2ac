// Line icons of the History and Vocabulary pages, drawn inline like the shell's own.
import type { ReactNode } from 'react';

function Glyph({ size = 14, fill = 'none', children }: { size?: number; fill?: string; children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill}
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

type P = { size?: number };

export const PlayGlyph = ({ size }: P) => (
  <Glyph size={size} fill="currentColor">
    <path d="M7 4.5v15l12-7.5Z" />
  </Glyph>
);
export const PauseGlyph = ({ size }: P) => (
  <Glyph size={size} fill="currentColor">
    <rect x="6" y="4.5" width="4" height="15" rx="1" />
    <rect x="14" y="4.5" width="4" height="15" rx="1" />
  </Glyph>
);
export const MoreGlyph = ({ size }: P) => (
  <Glyph size={size} fill="currentColor">
    <circle cx="5" cy="12" r="1.4" />
    <circle cx="12" cy="12" r="1.4" />
    <circle cx="19" cy="12" r="1.4" />
  </Glyph>
);
export const DownloadGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M12 3v12M7 10l5 5 5-5M5 21h14" />
  </Glyph>
);
export const TrashGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M3 6h18M8 6V4h8v2M6 6l1 14h10l1-14M10 11v5M14 11v5" />
  </Glyph>
);
export const SearchGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <circle cx="11" cy="11" r="7" />
    <path d="m20 20-3.5-3.5" />
  </Glyph>
);
export const RefreshGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M21 12a9 9 0 1 1-3-6.7L21 8" />
    <path d="M21 3v5h-5" />
  </Glyph>
);
export const ExportGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M12 15V3M7 8l5-5 5 5M5 14v5a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2v-5" />
  </Glyph>
);
export const AppGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <rect x="3" y="4" width="18" height="14" rx="2.5" />
    <path d="M3 9h18" />
  </Glyph>
);
export const PencilGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M4 20h4L19 9l-4-4L4 16Z" />
    <path d="m13.5 6.5 4 4" />
  </Glyph>
);
export const StarGlyph = ({ size, filled }: P & { filled?: boolean }) => (
  <Glyph size={size} fill={filled ? 'currentColor' : 'none'}>
    <path d="m12 2.8 2.9 5.9 6.5.9-4.7 4.6 1.1 6.5L12 17.6l-5.8 3.1 1.1-6.5L2.6 9.6l6.5-.9Z" />
  </Glyph>
);
export const SparkGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M12 3v4M12 17v4M3 12h4M17 12h4M6 6l2.5 2.5M15.5 15.5 18 18M6 18l2.5-2.5M15.5 8.5 18 6" />
  </Glyph>
);
export const ChevronGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="m9 6 6 6-6 6" />
  </Glyph>
);
export const ArrowGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M5 12h14M13 6l6 6-6 6" />
  </Glyph>
);
export const PlusGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M12 5v14M5 12h14" />
  </Glyph>
);
