import { FingerprintIcon } from './icons';

export type HeaderVariant = 'online' | 'offline' | 'no-phone';

const variants: Record<HeaderVariant, { dot: string; text: string }> = {
  online: { dot: '#1F7A5C', text: 'Connecté' },
  offline: { dot: '#A1A1A6', text: 'Hors ligne' },
  'no-phone': { dot: '#A1A1A6', text: 'Aucun téléphone associé' },
};

export function connectionVariant(online: boolean): HeaderVariant {
  return online ? 'online' : 'offline';
}

export function Header({ variant }: { variant: HeaderVariant }) {
  const v = variants[variant];
  return (
    <header style={{ width: '100%', background: '#FBFBFD', borderBottom: '1px solid #E8E8ED', flexShrink: 0 }}>
      <div
        style={{
          maxWidth: 1040,
          margin: '0 auto',
          padding: '0 clamp(20px, 3vw, 40px)',
          height: 60,
          boxSizing: 'border-box',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'space-between',
          gap: 16,
        }}
      >
        <div
          role="img"
          aria-label="Quillmere"
          style={{
            width: 28,
            height: 28,
            borderRadius: '50%',
            background: '#FFFFFF',
            border: '1px solid #E3E3E8',
            boxSizing: 'border-box',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            flexShrink: 0,
          }}
        >
          <FingerprintIcon size={18} strokeWidth={1.9} stroke="#000000" />
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, minWidth: 0 }}>
          <span
            data-testid="header-dot"
            style={{ width: 8, height: 8, borderRadius: '50%', background: v.dot, flexShrink: 0 }}
          />
          {/* Not a span: WebKitGTK gives screen readers nothing for a span that is a flex item. */}
          <div style={{ fontSize: 13, color: '#66666B' }}>{v.text}</div>
        </div>
      </div>
    </header>
  );
}
