// Line icons of the meetings pages that the History page's set does not have.
import type { ReactNode } from 'react';

export function Glyph({ size = 14, children }: { size?: number; children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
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

export const BroomGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="m19 5-7.5 7.5" />
    <path d="M11.5 12.5c-2-1-4.5-.5-6 1.5L3 21l7-2.5c2-1.5 2.5-4 1.5-6Z" />
    <path d="m7 17 2 2" />
  </Glyph>
);
export const GuideGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <circle cx="12" cy="12" r="9" />
    <path d="M9.6 9a2.5 2.5 0 0 1 4.8 1c0 1.7-2.4 2.2-2.4 3.5" />
    <path d="M12 17h.01" />
  </Glyph>
);
export const WarningGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0Z" />
    <path d="M12 9v4" />
    <path d="M12 17h.01" />
  </Glyph>
);
export const BanGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <circle cx="12" cy="12" r="9" />
    <path d="m5.7 5.7 12.6 12.6" />
  </Glyph>
);
export const BackGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M3 12a9 9 0 1 0 3-6.7L3 8" />
    <path d="M3 3v5h5" />
  </Glyph>
);
export const ForwardGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M21 12a9 9 0 1 1-3-6.7L21 8" />
    <path d="M21 3v5h-5" />
  </Glyph>
);
export const RestoreGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M3 7v6h6" />
    <path d="M21 17a9 9 0 0 0-15-6.7L3 13" />
  </Glyph>
);
export const ArchiveGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <rect x="2" y="4" width="20" height="5" rx="1" />
    <path d="M4 9v9a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9" />
    <path d="M10 13h4" />
  </Glyph>
);
export const SendGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="m22 2-7 20-4-9-9-4Z" />
    <path d="M22 2 11 13" />
  </Glyph>
);
export const MicGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <rect x="9" y="2" width="6" height="12" rx="3" />
    <path d="M19 10a7 7 0 0 1-14 0" />
    <path d="M12 17v5" />
  </Glyph>
);
export const CalendarGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <rect x="3" y="4" width="18" height="18" rx="2" />
    <path d="M16 2v4M8 2v4M3 10h18" />
  </Glyph>
);
export const ChipGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <rect x="5" y="5" width="14" height="14" rx="2" />
    <path d="M9 9h6v6H9z" />
  </Glyph>
);
