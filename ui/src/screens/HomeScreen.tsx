import { useRef, useState, type ReactNode } from 'react';
import type { AppState, ComputerView, PhoneView } from '../types';
import { computerWord } from '../routing';
import { commands } from '../commands';
import { lastSeenText, pairedOnText } from '../dates';
import { Header, connectionVariant } from '../components/Header';
import { BatteryGlyph } from '../components/BatteryGlyph';
import { Switch } from '../components/Switch';
import {
  DeviceIcon,
  IPhoneIcon,
  LockClosedIcon,
  LockOpenIcon,
  NoConnectionIcon,
  PhoneIcon,
  PlugIcon,
  PlusIcon,
} from '../components/icons';
import {
  ScreenFrame,
  card,
  colors,
  listRow,
  prefRow,
  primaryButton,
  rowText,
  secondaryButton,
  secondaryLine,
  sidePadding,
  tile,
} from '../components/blocks';

export const computerStates: Record<string, { label: string; color: string }> = {
  locked: { label: 'Verrouillé', color: '#1F5F7A' },
  unlocked: { label: 'Déverrouillé', color: '#CF2F47' },
  offline: { label: 'Hors ligne', color: '#66666B' },
};

function StateIcon({ state }: { state: string }) {
  if (state === 'locked') return <LockClosedIcon size={13} strokeWidth={2.4} />;
  if (state === 'unlocked') return <LockOpenIcon size={13} strokeWidth={2.4} />;
  if (state === 'offline') return <NoConnectionIcon size={13} strokeWidth={2.2} />;
  return null;
}

const rowTitle = { fontSize: 15, fontWeight: 600, overflowWrap: 'anywhere' } as const;
const ellipsis = { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' } as const;

const grid = {
  display: 'grid',
  gridTemplateColumns: 'repeat(auto-fit, minmax(min(400px, 100%), 1fr))',
  gap: 20,
} as const;

function ListCard({ title, aside, padding, children }: { title: string; aside?: ReactNode; padding: string; children: ReactNode }) {
  return (
    <section style={{ ...card(20), padding, minWidth: 0 }}>
      <div style={{ display: 'flex', alignItems: 'baseline', justifyContent: 'space-between', gap: 12, marginBottom: 10 }}>
        <h2 style={{ margin: 0, fontSize: 16, fontWeight: 600 }}>{title}</h2>
        {aside}
      </div>
      {children}
    </section>
  );
}

function ComputerRow({ computer, now }: { computer: ComputerView; now: Date }) {
  // A state the page does not know is shown as sent, in the secondary colour.
  const known = Object.hasOwn(computerStates, computer.state) ? computerStates[computer.state] : undefined;
  const st = known ?? { label: computer.state, color: colors.secondary };
  const iconColor = computer.state === 'offline' ? colors.secondary : colors.text;
  return (
    <div style={listRow} data-testid="computer-row">
      <div style={tile(36, 10)}>
        <DeviceIcon kind={computer.kind} size={18} strokeWidth={1.7} stroke={iconColor} />
      </div>
      <div style={rowText}>
        <div style={rowTitle}>{computer.name}</div>
        <div style={{ ...secondaryLine, display: 'flex', alignItems: 'center', gap: 6, minWidth: 0 }}>
          {computer.battery == null ? (
            <PlugIcon size={13} strokeWidth={2} />
          ) : (
            <BatteryGlyph width={20} height={10} level={computer.battery} />
          )}
          <div style={ellipsis}>
            {`${computer.battery == null ? 'Secteur' : `${computer.battery} %`} · ${lastSeenText(computer.lastSeenAt, now)}`}
          </div>
        </div>
      </div>
      <div
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 6,
          color: st.color,
          fontSize: 13,
          fontWeight: 500,
          flexShrink: 0,
        }}
      >
        <StateIcon state={computer.state} />
        {st.label}
      </div>
    </div>
  );
}

function PhoneRow({ phone, now }: { phone: PhoneView; now: Date }) {
  const [removing, setRemoving] = useState(false);
  // The ref closes the gap between a click and the re-render that disables the button.
  const busy = useRef(false);
  const remove = () => {
    if (busy.current) return;
    busy.current = true;
    setRemoving(true);
    commands
      .removePhone(phone.id)
      .catch(() => undefined)
      .finally(() => {
        busy.current = false;
        setRemoving(false);
      });
  };
  return (
    <div style={listRow} data-testid="phone-row">
      <div style={tile(36, 10)}>
        <PhoneIcon platform={phone.platform} size={18} strokeWidth={1.7} />
      </div>
      <div style={rowText}>
        <div style={rowTitle}>{phone.name}</div>
        <div style={secondaryLine}>{pairedOnText(phone.pairedAt, now)}</div>
      </div>
      <button type="button" style={secondaryButton} disabled={removing} onClick={remove}>
        Retirer
      </button>
    </div>
  );
}

function PreferenceRow({ title, hint, on, onChange }: { title: string; hint: string; on: boolean; onChange: (v: boolean) => void }) {
  return (
    <div style={prefRow}>
      <div style={rowText}>
        <div style={{ fontSize: 15, fontWeight: 500 }}>{title}</div>
        <div style={secondaryLine}>{hint}</div>
      </div>
      <Switch on={on} label={title} onChange={onChange} />
    </div>
  );
}

export function HomeScreen({ state, onAddPhone }: { state: AppState; onAddPhone: () => void }) {
  const w = computerWord(state);
  const now = new Date();
  const battery = state.power.battery;
  return (
    <ScreenFrame header={<Header variant={connectionVariant(state.online)} />}>
      <div
        style={{
          width: '100%',
          maxWidth: 1040,
          margin: '0 auto',
          padding: `28px ${sidePadding} 36px`,
          boxSizing: 'border-box',
          display: 'flex',
          flexDirection: 'column',
          gap: 20,
        }}
      >
        <section
          style={{
            ...card(20),
            padding: '22px 24px',
            display: 'flex',
            flexWrap: 'wrap',
            alignItems: 'center',
            rowGap: 18,
            columnGap: 24,
          }}
        >
          <div style={tile(60, 16)}>
            <DeviceIcon kind={state.local.kind} size={28} strokeWidth={1.5} stroke={colors.text} />
          </div>
          <div style={{ flex: '1 1 300px', minWidth: 0, display: 'flex', flexDirection: 'column', gap: 6 }}>
            <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', columnGap: 14, rowGap: 4 }}>
              <h1 style={{ margin: 0, fontSize: 22, fontWeight: 700, letterSpacing: '-0.02em', overflowWrap: 'anywhere' }}>
                {state.local.name}
              </h1>
              <div
                data-testid="local-power"
                style={{ display: 'flex', alignItems: 'center', gap: 6, fontSize: 14, color: colors.secondary }}
              >
                {battery == null ? (
                  <>
                    <PlugIcon size={15} strokeWidth={1.9} />
                    Secteur
                  </>
                ) : (
                  <>
                    <BatteryGlyph width={24} height={12} level={battery} />
                    {`${battery} %`}
                  </>
                )}
              </div>
            </div>
            <div style={{ fontSize: 14, color: colors.secondary }}>
              {`Cet ordinateur · ${state.local.osLabel} · `}
              <span style={{ color: colors.unlocked }}>Session ouverte</span>
            </div>
          </div>
          <button type="button" style={primaryButton(44, 18)} onClick={() => commands.lockScreen()}>
            <LockClosedIcon size={16} strokeWidth={2.3} />
            Verrouiller maintenant
          </button>
        </section>

        <section
          style={{
            ...card(20),
            padding: '18px 16px 18px 24px',
            display: 'flex',
            flexWrap: 'wrap',
            alignItems: 'center',
            gap: 14,
          }}
        >
          <div style={tile(40, 12)}>
            <IPhoneIcon size={20} strokeWidth={1.7} stroke={colors.text} />
          </div>
          <div style={{ flex: '1 1 200px', minWidth: 0, display: 'flex', flexDirection: 'column', gap: 2 }}>
            <div style={{ fontSize: 16, fontWeight: 600 }}>Associer un autre téléphone</div>
            <div style={secondaryLine}>Un code à scanner depuis l’app Quillmere.</div>
          </div>
          <button type="button" style={primaryButton(40, 16)} onClick={onAddPhone}>
            <PlusIcon size={16} strokeWidth={2.2} />
            Ajouter un appareil
          </button>
        </section>

        <div style={grid} data-testid="others-grid">
          {state.otherComputers.length > 0 ? (
            <ListCard title="Vos autres ordinateurs" padding="20px 24px 8px">
              {state.otherComputers.map((c) => (
                <ComputerRow key={c.id} computer={c} now={now} />
              ))}
            </ListCard>
          ) : null}
        </div>

        <div style={grid}>
          <ListCard
            title="Téléphones associés"
            padding="20px 24px 8px"
            aside={<div style={secondaryLine} data-testid="phone-count">{state.phones.length}</div>}
          >
            {state.phones.map((p) => (
              <PhoneRow key={p.id} phone={p} now={now} />
            ))}
          </ListCard>
          <ListCard title="Préférences" padding="20px 24px 6px">
            <PreferenceRow
              title="Lancer Quillmere au démarrage"
              hint={`Ce ${w} reste joignable après un redémarrage.`}
              on={state.launchAtLogin}
              onChange={(v) => commands.setLaunchAtLogin(v)}
            />
            <PreferenceRow
              title="Icône dans la barre des menus"
              hint="Sur Windows : dans la zone de notification."
              on={state.menuBarIcon}
              onChange={(v) => commands.setMenuBarIcon(v)}
            />
          </ListCard>
        </div>
      </div>
    </ScreenFrame>
  );
}
