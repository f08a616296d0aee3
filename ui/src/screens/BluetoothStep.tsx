import type { AppState, PhoneView } from '../types';
import { computerWord } from '../routing';
import { commands } from '../commands';
import { Header, connectionVariant } from '../components/Header';
import { BluetoothIcon, CheckIcon, DeviceIcon, PencilIcon, PhoneIcon } from '../components/icons';
import {
  ScreenFrame,
  TextLink,
  card,
  colors,
  listRow,
  primaryButton,
  rowText,
  sidePadding,
  tile,
} from '../components/blocks';

export const bluetoothLabels: Record<string, string> = {
  idle: 'Bluetooth désactivé',
  off: 'Bluetooth désactivé',
  waiting: 'Autorisation demandée par macOS',
  denied: 'Accès au Bluetooth refusé',
};

export const proximityModes: Record<string, { name: string; desc: string }> = {
  remind: { name: 'Remind me', desc: 'Une notification sur votre téléphone, sans verrouiller.' },
  auto: { name: 'Auto Lock', desc: 'L’ordinateur se verrouille dès que vous vous éloignez.' },
  smart: {
    name: 'Smart Lock',
    desc: 'Une notification d’abord, puis verrouillage automatique après 30 secondes sans réponse.',
  },
};

// A status this screen does not expect reads as off; a mode it does not know
// is named as the phone sent it, without a description.
function statusLabel(status: string): string {
  return Object.hasOwn(bluetoothLabels, status) ? bluetoothLabels[status] : 'Bluetooth désactivé';
}

function modeInfo(mode: string): { name: string; desc: string } {
  return Object.hasOwn(proximityModes, mode) ? proximityModes[mode] : { name: mode, desc: '' };
}

const rowTitle = { fontSize: 15, fontWeight: 600 } as const;
const rowLine = { fontSize: 13, color: colors.secondary } as const;

export function BluetoothStep({ state, phone }: { state: AppState; phone: PhoneView }) {
  const w = computerWord(state);
  const status = String(state.bluetooth.status);
  const mode = modeInfo(phone.proximityMode);
  return (
    <ScreenFrame header={<Header variant={connectionVariant(state.online)} />}>
      <div
        style={{
          flex: '1 1 auto',
          width: '100%',
          maxWidth: 720,
          margin: '0 auto',
          padding: `40px ${sidePadding}`,
          boxSizing: 'border-box',
          display: 'flex',
          flexDirection: 'column',
          justifyContent: 'center',
          gap: 20,
        }}
      >
        <div style={{ textAlign: 'center', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12 }}>
          <div
            style={{
              width: 56,
              height: 56,
              borderRadius: '50%',
              background: '#E6EFF3',
              color: colors.locked,
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
            }}
          >
            <CheckIcon size={26} strokeWidth={2.2} />
          </div>
          <h1
            style={{
              margin: 0,
              fontSize: 'clamp(26px, 3vw, 32px)',
              fontWeight: 700,
              lineHeight: 1.15,
              letterSpacing: '-0.03em',
              overflowWrap: 'anywhere',
            }}
          >
            {`${phone.name} est associé`}
          </h1>
          <p
            style={{
              margin: 0,
              fontSize: 16,
              lineHeight: 1.5,
              color: colors.secondary,
              maxWidth: 520,
              textWrap: 'pretty',
            }}
          >
            {`Dernière étape : activez le Bluetooth sur ce ${w} pour être prévenu quand vous vous en éloignez avec votre téléphone.`}
          </p>
        </div>

        <div style={{ ...card(20), padding: '14px 24px 6px' }}>
          <div style={{ fontSize: 13, fontWeight: 600, color: colors.secondary, marginBottom: 10 }}>Bluetooth</div>
          <div style={{ ...listRow, flexWrap: 'wrap' }}>
            <div style={tile(40, 12)}>
              <DeviceIcon kind={state.local.kind} size={20} strokeWidth={1.7} stroke={colors.text} />
            </div>
            <div style={{ ...rowText, minWidth: 140 }}>
              <div style={rowTitle}>{`Ce ${w}`}</div>
              <div style={{ ...rowLine, display: 'flex', alignItems: 'center', gap: 6 }}>
                <span style={{ width: 8, height: 8, borderRadius: '50%', background: colors.grey, flexShrink: 0 }} />
                <div>{statusLabel(status)}</div>
              </div>
            </div>
            {status !== 'waiting' ? (
              <button type="button" style={primaryButton()} onClick={() => commands.openBluetoothSettings()}>
                <BluetoothIcon size={16} strokeWidth={2.1} />
                Ouvrir les réglages Bluetooth
              </button>
            ) : null}
          </div>
          <div style={listRow}>
            <div style={tile(40, 12)}>
              <PhoneIcon platform={phone.platform} size={20} strokeWidth={1.7} stroke={colors.text} />
            </div>
            <div style={rowText}>
              <div style={{ ...rowTitle, overflowWrap: 'anywhere' }}>{phone.name}</div>
              <div style={rowLine}>Téléphone associé</div>
            </div>
            <div
              style={{
                display: 'flex',
                alignItems: 'center',
                gap: 6,
                color: colors.locked,
                fontSize: 13,
                fontWeight: 500,
                flexShrink: 0,
              }}
            >
              <CheckIcon size={14} strokeWidth={2.6} />
              Bluetooth activé
            </div>
          </div>
        </div>

        <div
          style={{
            ...card(20),
            padding: '18px 16px 18px 24px',
            display: 'flex',
            alignItems: 'center',
            gap: 14,
          }}
        >
          <div style={tile(40, 12)}>
            <BluetoothIcon size={20} strokeWidth={2} stroke={colors.accent} />
          </div>
          <div style={rowText}>
            <div style={rowTitle}>
              {mode.name}{' '}
              <span style={{ fontWeight: 400, color: colors.secondary }}>· choisi sur votre téléphone</span>
            </div>
            {mode.desc !== '' ? <div style={{ ...rowLine, lineHeight: 1.5 }}>{mode.desc}</div> : null}
          </div>
          <div
            aria-hidden="true"
            style={{
              width: 44,
              height: 44,
              borderRadius: '50%',
              border: `1px solid ${colors.lightBorder}`,
              background: '#FFFFFF',
              boxSizing: 'border-box',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              flexShrink: 0,
            }}
          >
            <PencilIcon size={16} strokeWidth={1.9} />
          </div>
        </div>

        <TextLink onClick={() => commands.skipBluetoothStep()}>Continuer sans alerte d’éloignement</TextLink>
      </div>
    </ScreenFrame>
  );
}
