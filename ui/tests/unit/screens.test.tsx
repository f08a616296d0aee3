import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { PairingScreen } from '../../src/screens/PairingScreen';
import { BluetoothStep } from '../../src/screens/BluetoothStep';
import { HomeScreen } from '../../src/screens/HomeScreen';
import { Switch } from '../../src/components/Switch';
import { FakeBridge } from './fakeBridge';
import { appState, computer, phone } from './fixtures';

const noop = () => {};

describe('PairingScreen', () => {
  it('shows the code, its QR image and the footer', () => {
    render(<PairingScreen state={appState()} />);
    expect(screen.getByRole('img', { name: 'Code QR d’association' })).toBeTruthy();
    expect(screen.getByTestId('pairing-code').textContent).toBe('K7Q2-9XTR');
    expect(screen.getByText('Ce Mac : MacBook Air · macOS 15')).toBeTruthy();
    expect(screen.getByText('Puis choisissez « Scanner le code ».')).toBeTruthy();
    expect(screen.queryByText('Retour à l’accueil')).toBeNull();
  });

  it('without a pairing code: an empty box and the ellipsis', () => {
    render(<PairingScreen state={appState({ pairing: null })} />);
    expect(screen.queryByRole('img', { name: 'Code QR d’association' })).toBeNull();
    expect(screen.getByTestId('qr-box').childElementCount).toBe(0);
    expect(screen.getByTestId('pairing-code').textContent).toBe('…');
  });

  it('says PC on Windows and falls back to it without a model', () => {
    const s = appState();
    s.local = { ...s.local, platform: 'windows', model: '', osLabel: 'Windows 11' };
    render(<PairingScreen state={s} />);
    expect(screen.getByText('Ce PC : PC · Windows 11')).toBeTruthy();
    expect(screen.getByText('Ce PC apparaît aussitôt dans votre liste.')).toBeTruthy();
    expect(screen.getByText(/Vous verrez l’état de ce PC et pourrez/)).toBeTruthy();
  });

  it('store buttons do nothing', () => {
    const bridge = new FakeBridge().install();
    render(<PairingScreen state={appState()} />);
    const store = screen.getByText('iPhone · App Store');
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true });
    store.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    expect(bridge.calls).toEqual([]);
  });
});

describe('BluetoothStep', () => {
  const smart = phone({ name: 'Pixel de Tom', platform: 'android', proximityMode: 'smart' });

  it.each([
    ['idle', 'Bluetooth désactivé', true],
    ['off', 'Bluetooth désactivé', true],
    ['waiting', 'Autorisation demandée par macOS', false],
    ['denied', 'Accès au Bluetooth refusé', true],
    ['something-new', 'Bluetooth désactivé', true],
  ])('status %s reads %j, button shown: %s', (status, text, button) => {
    render(<BluetoothStep state={appState({ bluetooth: { status, connectedPhones: [] } })} phone={smart} />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Ouvrir les réglages Bluetooth' }) !== null).toBe(button);
  });

  it('names the phone and its mode; the pencil is decoration only', () => {
    const { container } = render(<BluetoothStep state={appState()} phone={smart} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Pixel de Tom est associé');
    expect(screen.getByText('Smart Lock')).toBeTruthy();
    expect(screen.getByText(/après 30 secondes sans réponse/)).toBeTruthy();
    expect(screen.getByText('· choisi sur votre téléphone')).toBeTruthy();
    const pencil = container.querySelector('path[d="M14.5 7.5l3 3"]')!;
    expect(pencil.closest('[aria-hidden="true"]')).not.toBeNull();
    // Android icon: the rectangle and the dot.
    expect(container.querySelector('circle[cx="12"][cy="5.5"]')).not.toBeNull();
  });

  it('draws the desktop or the laptop icon for this computer', () => {
    const s = appState();
    s.local = { ...s.local, kind: 'desktop' };
    const { container, rerender } = render(<BluetoothStep state={s} phone={smart} />);
    expect(container.querySelector('path[d="M9 20h6M12 16v4"]')).not.toBeNull();
    rerender(<BluetoothStep state={appState()} phone={smart} />);
    expect(container.querySelector('path[d="M9 20h6M12 16v4"]')).toBeNull();
    expect(container.querySelector('path[d="M2 19h20"]')).not.toBeNull();
  });

  it('still draws a mode it does not know', () => {
    render(<BluetoothStep state={appState()} phone={phone({ proximityMode: 'beacon' })} />);
    expect(screen.getByText('beacon')).toBeTruthy();
  });

  it('invokes the two commands without arguments', async () => {
    const bridge = new FakeBridge().install();
    render(<BluetoothStep state={appState()} phone={smart} />);
    fireEvent.click(screen.getByRole('button', { name: 'Ouvrir les réglages Bluetooth' }));
    fireEvent.click(screen.getByText('Continuer sans alerte d’éloignement'));
    expect(bridge.calls).toEqual([
      { cmd: 'open_bluetooth_settings', args: {} },
      { cmd: 'skip_bluetooth_step', args: {} },
    ]);
    // A failure changes nothing and is not reported as an unhandled rejection.
    await bridge.settle(0, 'refusé', false);
    await bridge.settle(1, 'refusé', false);
    expect(screen.getByText('Continuer sans alerte d’éloignement')).toBeTruthy();
  });
});

describe('Switch', () => {
  it.each([true, false])('shown %s: a click asks for the opposite and the switch does not move', (on) => {
    const got: boolean[] = [];
    render(<Switch on={on} label="Essai" onChange={(v) => got.push(v)} />);
    const sw = screen.getByRole('switch', { name: 'Essai' });
    fireEvent.click(sw);
    expect(got).toEqual([!on]);
    expect(sw.getAttribute('aria-checked')).toBe(String(on));
  });
});

describe('HomeScreen', () => {
  const phones = [phone({ id: 'a', name: 'iPhone de Léa' }), phone({ id: 'b', name: 'Pixel', platform: 'android' })];

  it('this computer: battery or mains, whatever onMains says', () => {
    const { rerender } = render(<HomeScreen state={appState({ phones, power: { battery: 80, onMains: true } })} onAddPhone={noop} />);
    expect(screen.getByTestId('local-power').textContent).toBe('80 %');
    rerender(<HomeScreen state={appState({ phones, power: { battery: null, onMains: true } })} onAddPhone={noop} />);
    expect(screen.getByTestId('local-power').textContent).toBe('Secteur');
    rerender(<HomeScreen state={appState({ phones, power: { battery: 0, onMains: false } })} onAddPhone={noop} />);
    expect(screen.getByTestId('local-power').textContent).toBe('0 %');
    expect(screen.getByTestId('local-power').querySelectorAll('rect')[1].getAttribute('width')).toBe('2');
    expect(screen.getByText('Cet ordinateur · macOS 15 ·', { exact: false })).toBeTruthy();
    expect(screen.getByText('Session ouverte')).toBeTruthy();
  });

  it('shows the session as open even when it is locked', () => {
    render(<HomeScreen state={appState({ phones, sessionLocked: true })} onAddPhone={noop} />);
    expect(screen.getByText('Session ouverte')).toBeTruthy();
  });

  it('has no other-computers card for an empty list', () => {
    render(<HomeScreen state={appState({ phones })} onAddPhone={noop} />);
    expect(screen.queryByText('Vos autres ordinateurs')).toBeNull();
    expect(screen.getByTestId('others-grid').childElementCount).toBe(0);
  });

  it.each([
    ['locked', 'Verrouillé', 'rgb(31, 95, 122)', '#1D1D1F'],
    ['unlocked', 'Déverrouillé', 'rgb(207, 47, 71)', '#1D1D1F'],
    ['offline', 'Hors ligne', 'rgb(102, 102, 107)', '#66666B'],
    ['asleep', 'asleep', 'rgb(102, 102, 107)', '#1D1D1F'],
  ])('other computer %s', (state, label, color, iconStroke) => {
    render(
      <HomeScreen
        state={appState({ phones, online: true, otherComputers: [computer({ state, battery: 42, lastSeenAt: null })] })}
        onAddPhone={noop}
      />,
    );
    const row = screen.getByTestId('computer-row');
    const labelEl = within(row).getByText(label);
    expect(labelEl.style.color).toBe(color);
    expect(row.querySelector('svg')!.getAttribute('stroke')).toBe(iconStroke);
    expect(within(row).getByText('42 % · jamais vu')).toBeTruthy();
  });

  it('lists phones with their count and paired-on text', () => {
    render(<HomeScreen state={appState({ phones })} onAddPhone={noop} />);
    expect(screen.getByTestId('phone-count').textContent).toBe('2');
    const rows = screen.getAllByTestId('phone-row');
    expect(rows.map((r) => within(r).getByText(/iPhone de Léa|Pixel/).textContent)).toEqual(['iPhone de Léa', 'Pixel']);
    expect(within(rows[0]).getByText(/^Associé le 1 mars/)).toBeTruthy();
  });

  it('"Retirer" sends one removal and stays disabled until it settles', async () => {
    const bridge = new FakeBridge().install();
    render(<HomeScreen state={appState({ phones })} onAddPhone={noop} />);
    const button = within(screen.getAllByTestId('phone-row')[1]).getByRole('button', { name: 'Retirer' }) as HTMLButtonElement;
    fireEvent.click(button);
    fireEvent.click(button);
    expect(bridge.callsOf('remove_phone')).toEqual([{ cmd: 'remove_phone', args: { phoneId: 'b' } }]);
    expect(button.disabled).toBe(true);
    await bridge.settle(0, 'serveur injoignable', false);
    expect(button.disabled).toBe(false);
    // The row stays until a new state drops it.
    expect(screen.getAllByTestId('phone-row')).toHaveLength(2);
    fireEvent.click(button);
    expect(bridge.callsOf('remove_phone')).toHaveLength(2);
    await bridge.settle(1, null);
    expect(button.disabled).toBe(false);
  });

  it('switches show the state and ask for the opposite', () => {
    const bridge = new FakeBridge().install();
    render(<HomeScreen state={appState({ phones, launchAtLogin: false, menuBarIcon: true })} onAddPhone={noop} />);
    const launch = screen.getByRole('switch', { name: 'Lancer Quillmere au démarrage' });
    const icon = screen.getByRole('switch', { name: 'Icône dans la barre des menus' });
    fireEvent.click(launch);
    fireEvent.click(icon);
    expect(bridge.calls).toEqual([
      { cmd: 'set_launch_at_login', args: { enabled: true } },
      { cmd: 'set_menu_bar_icon', args: { enabled: false } },
    ]);
    expect(launch.getAttribute('aria-checked')).toBe('false');
    expect(icon.getAttribute('aria-checked')).toBe('true');
  });

  it('the lock button invokes lock_screen and the add button calls back', async () => {
    const bridge = new FakeBridge().install();
    let added = 0;
    render(<HomeScreen state={appState({ phones })} onAddPhone={() => added++} />);
    fireEvent.click(screen.getByRole('button', { name: 'Verrouiller maintenant' }));
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter un appareil' }));
    expect(bridge.calls).toEqual([{ cmd: 'lock_screen', args: {} }]);
    expect(added).toBe(1);
    await act(async () => {});
  });
});
