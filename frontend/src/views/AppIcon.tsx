import { useEffect, useState, type CSSProperties } from 'react';
import { appIconCache, useAppIdentity } from './appIdentityCache';
import { appDisplayName } from './displayRules';

function useAppIconImage(key: string): string | null {
  const [icon, setIcon] = useState<{ key: string; value: string | null }>(() => ({
    key,
    value: appIconCache.peek(key) ?? null,
  }));
  useEffect(() => {
    let live = true;
    void appIconCache.get(key).then((value) => {
      if (live) setIcon({ key, value });
    });
    return () => {
      live = false;
    };
  }, [key]);
  return icon.key === key ? icon.value : null;
}

const MonitorGlyph = ({ size }: { size: number }) => (
  <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
    <rect x="3" y="4" width="18" height="12" rx="2" />
    <path d="M8 20h8M12 16v4" />
  </svg>
);

// An application's icon in a small rounded tile: the identity's image, the separate icon lookup
// when the identity has none, else (or when the image does not decode) a monitor glyph.
export function AppIcon({
  appKey,
  label,
  size = 24,
  radius = 6,
  fallbackSize = 13,
  className,
  style,
}: {
  appKey: string | null | undefined;
  label?: string;
  size?: number;
  radius?: number;
  fallbackSize?: number;
  className?: string;
  style?: CSSProperties;
}) {
  const key = (appKey ?? '').trim();
  const identity = useAppIdentity(key);
  const lookedUp = useAppIconImage(key);
  const image = identity?.icon ?? lookedUp;
  // An image the page cannot decode takes the tile of a row without one, never the broken glyph.
  const [broken, setBroken] = useState<string | null>(null);
  const shown = image && image !== broken ? image : null;
  const title = label?.trim() || appDisplayName(key, identity);
  return (
    <span
      className={`app-icon${className ? ` ${className}` : ''}`}
      title={title}
      style={{ width: size, height: size, borderRadius: radius, ...style }}
    >
      {shown ? <img src={shown} alt={title} onError={() => setBroken(shown)} /> : <MonitorGlyph size={fallbackSize} />}
    </span>
  );
}
