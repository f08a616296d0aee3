import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { PairingScreen } from '../../src/screens/PairingScreen';
import { BluetoothStep } from '../../src/screens/BluetoothStep';
import { HomeScreen } from '../../src/screens/HomeScreen';
import { appState, computer, phone } from './fixtures';

// WebKitGTK gives no accessible object to a <span> laid out as a flex or grid
// item, so a screen reader on Linux never reads its text (Chromium and jsdom
// expose it, which is why the screens' own tests cannot see the loss). Text in
// such a place must sit in an element that WebKitGTK exposes (div, p, heading).
function textSpansInFlexOrGrid(container: HTMLElement): string[] {
  const found: string[] = [];
  for (const span of Array.from(container.querySelectorAll('span'))) {
    const text = span.textContent?.trim() ?? '';
    const parent = span.parentElement;
    if (text === '' || parent == null) continue;
    const display = getComputedStyle(parent).display;
    if (/(^|-)(flex|grid)$/.test(display)) found.push(`${display} > span: ${text}`);
  }
  return found;
}

const bluetoothPhone = phone({ name: 'Pixel', platform: 'android', proximityMode: 'auto' });
const homePhones = [phone({ id: 'a' }), phone({ id: 'b', name: 'Pixel', platform: 'android' })];
const others = [
  computer({ id: 'c1', state: 'locked', battery: 42, lastSeenAt: null }),
  computer({ id: 'c2', state: 'unlocked', battery: null, lastSeenAt: null }),
  computer({ id: 'c3', state: 'offline', battery: 5, lastSeenAt: null }),
];

const screens: [string, ReactElement][] = [
  ['first pairing, offline', <PairingScreen state={appState({ online: false })} />],
  ['first pairing without a code', <PairingScreen state={appState({ pairing: null })} />],
  ['adding a phone, online', <PairingScreen state={appState({ phones: homePhones })} onBack={() => {}} />],
  ['adding a phone, offline', <PairingScreen state={appState({ phones: homePhones, online: false })} onBack={() => {}} />],
  ['Bluetooth step, off', <BluetoothStep state={appState({ phones: [bluetoothPhone] })} phone={bluetoothPhone} />],
  [
    'Bluetooth step, waiting',
    <BluetoothStep
      state={appState({ phones: [bluetoothPhone], bluetooth: { status: 'waiting', connectedPhones: [] } })}
      phone={bluetoothPhone}
    />,
  ],
  ['home, on battery', <HomeScreen state={appState({ phones: homePhones, otherComputers: others })} onAddPhone={() => {}} />],
  [
    'home, on mains, offline',
    <HomeScreen
      state={appState({ phones: homePhones, otherComputers: others, online: false, power: { battery: null, onMains: true } })}
      onAddPhone={() => {}}
    />,
  ],
];

describe('texts a screen reader reaches in WebKitGTK', () => {
  it('finds a text span that is a flex item', () => {
    const { container } = render(
      <div style={{ display: 'flex' }}>
        <span>Connecté</span>
        <p>
          Ou saisissez le code <span>K7Q2</span>
        </p>
      </div>,
    );
    expect(textSpansInFlexOrGrid(container)).toEqual(['flex > span: Connecté']);
  });

  it.each(screens)('%s: no text in a span that is a flex or grid item', (_, element) => {
    const { container } = render(element);
    expect(container.textContent).not.toBe('');
    expect(textSpansInFlexOrGrid(container)).toEqual([]);
  });
});
