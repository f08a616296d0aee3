import type { CSSProperties, ReactNode } from 'react';

export const colors = {
  page: '#F5F5F7',
  text: '#1D1D1F',
  secondary: '#66666B',
  grey: '#A1A1A6',
  accent: '#2563D9',
  locked: '#1F5F7A',
  unlocked: '#CF2F47',
  cardBorder: '#E8E8ED',
  lightBorder: '#E3E3E8',
  separator: '#EFEFF3',
} as const;

export const sidePadding = 'clamp(20px, 3vw, 40px)';

export function card(radius = 20): CSSProperties {
  return {
    background: '#FFFFFF',
    border: `1px solid ${colors.cardBorder}`,
    borderRadius: radius,
    boxSizing: 'border-box',
  };
}

export function tile(size: number, radius: number): CSSProperties {
  return {
    width: size,
    height: size,
    borderRadius: radius,
    background: colors.page,
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    flexShrink: 0,
  };
}

export const listRow: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  gap: 12,
  padding: '12px 0',
  borderTop: `1px solid ${colors.separator}`,
};

export const rowText: CSSProperties = {
  flex: '1 1 0',
  minWidth: 0,
  display: 'flex',
  flexDirection: 'column',
  gap: 2,
};

export const prefRow: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'space-between',
  gap: 16,
  padding: '14px 0',
  borderTop: `1px solid ${colors.separator}`,
};

export function primaryButton(height = 40, inside = 16): CSSProperties {
  return {
    border: 'none',
    borderRadius: 12,
    background: colors.accent,
    color: '#FFFFFF',
    fontSize: 14,
    fontWeight: 600,
    display: 'inline-flex',
    alignItems: 'center',
    justifyContent: 'center',
    gap: 8,
    height,
    padding: `0 ${inside}px`,
    flexShrink: 0,
    whiteSpace: 'nowrap',
  };
}

export const secondaryButton: CSSProperties = {
  background: '#FFFFFF',
  border: `1px solid ${colors.lightBorder}`,
  borderRadius: 10,
  height: 36,
  padding: '0 14px',
  color: colors.text,
  fontSize: 13,
  fontWeight: 500,
  flexShrink: 0,
};

export const secondaryLine: CSSProperties = { fontSize: 13, color: colors.secondary };

// A link to "#" that runs its action instead of navigating.
export function TextLink({ onClick, children, style }: { onClick: () => void; children: ReactNode; style?: CSSProperties }) {
  return (
    <a
      href="#"
      onClick={(e) => {
        e.preventDefault();
        onClick();
      }}
      style={{
        height: 44,
        display: 'flex',
        alignItems: 'center',
        alignSelf: 'center',
        fontSize: 14,
        fontWeight: 500,
        color: colors.secondary,
        ...style,
      }}
    >
      {children}
    </a>
  );
}

// Every screen but the empty one: the header, then main filling the rest.
export function ScreenFrame({ header, children }: { header: ReactNode; children: ReactNode }) {
  return (
    <div className="screen">
      {header}
      <main style={{ flex: '1 1 auto', display: 'flex', flexDirection: 'column' }}>{children}</main>
    </div>
  );
}
