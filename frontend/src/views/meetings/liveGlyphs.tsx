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
export const HangUpGlyph = ({ size }: P) => (
  <Glyph size={size}>
    <path d="M3.2 14.6c-.6-.6-.7-1.6-.1-2.2C5.4 10 8.6 8.6 12 8.6s6.6 1.4 8.9 3.8c.6.6.5 1.6-.1 2.2l-1.6 1.5c-.5.5-1.3.5-1.9.1l-2-1.4a1.5 1.5 0 0 1-.6-1.3v-1.6a12 12 0 0 0-5.4 0v1.6c0 .5-.2 1-.6 1.3l-2 1.4c-.6.4-1.4.4-1.9-.1Z" />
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
