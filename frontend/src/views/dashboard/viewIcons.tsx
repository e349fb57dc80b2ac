// Line icons of the dashboard and insights views that the shell's own set lacks.
import type { ReactNode } from 'react';

function Icon({ size = 14, children, fill }: { size?: number; children: ReactNode; fill?: boolean }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill ? 'currentColor' : 'none'}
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

export const PlayIcon = ({ size }: { size?: number }) => (
  <Icon size={size} fill>
    <path d="M7 4.5v15l12-7.5Z" />
  </Icon>
);

export const StopIcon = ({ size }: { size?: number }) => (
  <Icon size={size} fill>
    <rect x="6" y="6" width="12" height="12" rx="2" />
  </Icon>
);

export const PauseIcon = ({ size }: { size?: number }) => (
  <Icon size={size} fill>
    <rect x="6" y="5" width="4" height="14" rx="1" />
    <rect x="14" y="5" width="4" height="14" rx="1" />
  </Icon>
);

export const DownloadIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M12 3v12" />
    <path d="m7 10 5 5 5-5" />
    <path d="M5 21h14" />
  </Icon>
);

export const NoAudioIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M11 5 6 9H3v6h3l5 4Z" />
    <path d="m22 9-6 6M16 9l6 6" />
  </Icon>
);

export const FlameIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M12 22c4 0 7-2.7 7-6.8 0-3.6-2.4-6-4.2-8.2-.5 2-1.6 3.3-3 3.8.3-3.3-1-6.3-3.8-8.8C8 5.6 5 9.3 5 15.2 5 19.3 8 22 12 22Z" />
  </Icon>
);

export const MonitorIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <rect x="3" y="4" width="18" height="12" rx="2" />
    <path d="M8 20h8M12 16v4" />
  </Icon>
);

export const ArrowRightIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M5 12h14" />
    <path d="m13 6 6 6-6 6" />
  </Icon>
);

export const ClockIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 7v5l3 2" />
  </Icon>
);

export const GaugeIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M4 17a8 8 0 1 1 16 0" />
    <path d="m12 17 4-6" />
  </Icon>
);

export const WaveIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M3 12h2M7 8v8M11 5v14M15 9v6M19 11v2" />
  </Icon>
);

export const ShieldCheckIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M12 3 5 6v6c0 4.4 3 8 7 9 4-1 7-4.6 7-9V6Z" />
    <path d="m9 12 2 2 4-4" />
  </Icon>
);
