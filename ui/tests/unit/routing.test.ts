import { describe, expect, it } from 'vitest';
import { bluetoothPhone, chooseScreen, computerWord, modelText } from '../../src/routing';
import { appState, phone } from './fixtures';

const off = phone({ id: 'off', proximityMode: 'off' });
const auto = phone({ id: 'auto', proximityMode: 'auto' });

describe('chooseScreen', () => {
  const cases: Array<[string, Parameters<typeof chooseScreen>[0], boolean, string]> = [
    ['no state yet', null, false, 'empty'],
    ['not loaded, even with phones', appState({ loaded: false, phones: [auto] }), false, 'empty'],
    ['no phone', appState(), false, 'pairing-first'],
    ['no phone wins over addingPhone', appState(), true, 'pairing-first'],
    ['only an "off" phone goes straight home', appState({ phones: [off] }), false, 'home'],
    ['"off" phone, Bluetooth denied: still home', appState({ phones: [off], bluetooth: { status: 'denied', connectedPhones: [] } }), false, 'home'],
    ['phone wanting Bluetooth, status idle', appState({ phones: [auto] }), false, 'bluetooth'],
    ['phone wanting Bluetooth, empty mode counts', appState({ phones: [phone({ proximityMode: '' })] }), false, 'bluetooth'],
    ['Bluetooth step wins over addingPhone', appState({ phones: [auto] }), true, 'bluetooth'],
    ['status on skips the step', appState({ phones: [auto], bluetooth: { status: 'on', connectedPhones: [] } }), false, 'home'],
    ['skipBluetoothStep skips the step', appState({ phones: [auto], skipBluetoothStep: true }), false, 'home'],
    ['adding a phone', appState({ phones: [off] }), true, 'pairing-adding'],
    ['adding after the step was skipped', appState({ phones: [auto], skipBluetoothStep: true }), true, 'pairing-adding'],
  ];
  it.each(cases)('%s', (_name, state, adding, kind) => {
    expect(chooseScreen(state, adding).kind).toBe(kind);
  });
});

describe('bluetoothPhone', () => {
  it('names the most recently paired phone that needs Bluetooth', () => {
    const jan = phone({ id: 'jan', proximityMode: 'smart', pairedAt: '2026-01-02T09:00:00Z' });
    const mar = phone({ id: 'mar', proximityMode: 'remind', pairedAt: '2026-03-01T09:00:00Z' });
    const newestOff = phone({ id: 'newest-off', proximityMode: 'off', pairedAt: '2026-12-01T09:00:00Z' });
    expect(bluetoothPhone([jan, newestOff, mar])?.id).toBe('mar');
  });

  it('keeps list order for equal pairedAt', () => {
    const a = phone({ id: 'a', proximityMode: 'auto', pairedAt: '2026-03-01T09:00:00Z' });
    const b = phone({ id: 'b', proximityMode: 'auto', pairedAt: '2026-03-01T09:00:00Z' });
    expect(bluetoothPhone([a, b])?.id).toBe('a');
    expect(bluetoothPhone([b, a])?.id).toBe('b');
  });

  it('does not reorder the state it reads', () => {
    const list = [phone({ id: 'x', proximityMode: 'auto', pairedAt: '1' }), phone({ id: 'y', proximityMode: 'auto', pairedAt: '2' })];
    bluetoothPhone(list);
    expect(list.map((p) => p.id)).toEqual(['x', 'y']);
  });
});

describe('computer word and model text', () => {
  it.each([
    ['windows', 'PC'],
    ['macos', 'Mac'],
    ['linux', 'Mac'],
    ['', 'Mac'],
  ])('platform %j says %s', (platform, word) => {
    const s = appState();
    s.local.platform = platform;
    expect(computerWord(s)).toBe(word);
  });

  it('falls back to the computer word without a model', () => {
    const s = appState();
    s.local.model = '';
    s.local.platform = 'windows';
    expect(modelText(s)).toBe('PC');
    s.local.model = 'ThinkPad X1';
    expect(modelText(s)).toBe('ThinkPad X1');
  });
});
