import type { ReactNode } from 'react';
import type { AppState } from '../types';
import { computerWord, modelText } from '../routing';
import { Header, connectionVariant } from '../components/Header';
import { QrCode } from '../components/QrCode';
import { AndroidIcon, IPhoneIcon } from '../components/icons';
import { ScreenFrame, TextLink, card, colors, sidePadding } from '../components/blocks';

const monoStack = "'JetBrains Mono', ui-monospace, Menlo, monospace";

function Step({ number, title, children }: { number: number; title: string; children?: ReactNode }) {
  return (
    <div style={{ display: 'flex', gap: 14, alignItems: 'flex-start' }}>
      <div
        style={{
          width: 28,
          height: 28,
          borderRadius: '50%',
          background: colors.text,
          color: '#FFFFFF',
          fontSize: 13,
          fontWeight: 600,
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          flexShrink: 0,
        }}
      >
        {number}
      </div>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 8, minWidth: 0, paddingTop: 3 }}>
        <div style={{ fontSize: 16, fontWeight: 600 }}>{title}</div>
        {children}
      </div>
    </div>
  );
}

function StoreButton({ icon, label }: { icon: ReactNode; label: string }) {
  return (
    <a
      href="#"
      className="store"
      onClick={(e) => e.preventDefault()}
      style={{
        height: 44,
        padding: '0 14px',
        borderRadius: 12,
        background: colors.page,
        color: colors.text,
        fontSize: 14,
        fontWeight: 500,
        display: 'inline-flex',
        alignItems: 'center',
        gap: 8,
        whiteSpace: 'nowrap',
      }}
    >
      {icon}
      {label}
    </a>
  );
}

const stepLine = { fontSize: 14, lineHeight: 1.5, color: colors.secondary, margin: 0 } as const;

export function PairingScreen({ state, onBack }: { state: AppState; onBack?: () => void }) {
  const w = computerWord(state);
  const pairing = state.pairing;
  return (
    <ScreenFrame header={<Header variant={onBack ? connectionVariant(state.online) : 'no-phone'} />}>
      <div
        style={{
          flex: '1 1 auto',
          width: '100%',
          maxWidth: 960,
          margin: '0 auto',
          padding: `40px ${sidePadding}`,
          boxSizing: 'border-box',
          display: 'flex',
          flexDirection: 'column',
          justifyContent: 'center',
          gap: 28,
        }}
      >
        <div style={{ textAlign: 'center', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12 }}>
          <h1
            style={{
              margin: 0,
              fontSize: 'clamp(26px, 3vw, 34px)',
              fontWeight: 700,
              lineHeight: 1.15,
              letterSpacing: '-0.03em',
            }}
          >
            Associez votre téléphone
          </h1>
          <p
            style={{
              margin: 0,
              fontSize: 16,
              lineHeight: 1.5,
              color: colors.secondary,
              maxWidth: 560,
              textWrap: 'pretty',
            }}
          >
            {`Installez Quillmere sur votre téléphone, puis scannez ce code. Vous verrez l’état de ce ${w} et pourrez le verrouiller à distance.`}
          </p>
        </div>

        <div
          style={{
            ...card(24),
            padding: 'clamp(20px, 3vw, 36px)',
            display: 'flex',
            flexWrap: 'wrap',
            rowGap: 32,
            columnGap: 48,
            alignItems: 'center',
            justifyContent: 'center',
          }}
        >
          <div style={{ flex: '1 1 340px', display: 'flex', flexDirection: 'column', gap: 24, minWidth: 0 }}>
            <Step number={1} title="Installez Quillmere sur votre téléphone">
              <div style={{ display: 'flex', flexWrap: 'wrap', gap: 10 }}>
                <StoreButton icon={<IPhoneIcon size={18} strokeWidth={1.7} />} label="iPhone · App Store" />
                <StoreButton icon={<AndroidIcon size={18} strokeWidth={1.7} />} label="Android · Google Play" />
              </div>
            </Step>
            <Step number={2} title="Ouvrez Quillmere et touchez +">
              <p style={stepLine}>Puis choisissez « Scanner le code ».</p>
            </Step>
            <Step number={3} title="Visez ce code avec votre téléphone">
              <p style={stepLine}>{`Ce ${w} apparaît aussitôt dans votre liste.`}</p>
            </Step>
          </div>

          <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 14, flexShrink: 0 }}>
            <div
              data-testid="qr-box"
              style={{
                width: 232,
                height: 232,
                boxSizing: 'border-box',
                border: `1px solid ${colors.cardBorder}`,
                borderRadius: 20,
                padding: 16,
                background: '#FFFFFF',
              }}
            >
              {pairing ? <QrCode value={pairing.url} size={198} /> : null}
            </div>
            <div style={{ fontSize: 13, color: colors.secondary }}>
              Ou saisissez le code{' '}
              <span
                data-testid="pairing-code"
                style={{ fontFamily: monoStack, fontWeight: 600, letterSpacing: '0.04em', color: colors.text }}
              >
                {pairing ? pairing.code : '…'}
              </span>
            </div>
          </div>
        </div>

        <div style={{ textAlign: 'center', fontSize: 13, color: colors.secondary }}>
          {`Ce ${w} : ${modelText(state)} · ${state.local.osLabel}`}
        </div>

        {onBack ? (
          <TextLink onClick={onBack} style={{ marginTop: -16 }}>
            Retour à l’accueil
          </TextLink>
        ) : null}
      </div>
    </ScreenFrame>
  );
}
