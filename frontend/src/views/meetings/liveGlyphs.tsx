// Line icons of the live meeting view.
import { Glyph } from './glyphs';

type P = { size?: number };

export const MicOffGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="m2 2 20 20" />
    <path d="M9 9v1a3 3 0 0 0 5.1 2.1" />
    <path d="M15 9.3V5a3 3 0 0 0-5.7-1.3" />
    <path d="M19 10a7 7 0 0 1-1.1 3.8M16.9 16.9A7 7 0 0 1 5 10" />
    <path d="M12 17v5" />
  </Glyph>
);
export const ArrowLeftGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M19 12H5" />
    <path d="m12 19-7-7 7-7" />
  </Glyph>
);
export const NotesGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9Z" />
    <path d="M14 3v6h6" />
    <path d="M8 13h8M8 17h5" />
  </Glyph>
);
export const SparkGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M12 3v3M12 18v3M3 12h3M18 12h3" />
    <path d="m12 8 1.4 2.6L16 12l-2.6 1.4L12 16l-1.4-2.6L8 12l2.6-1.4Z" />
  </Glyph>
);
