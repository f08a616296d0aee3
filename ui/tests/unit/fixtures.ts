import type { AppState, ComputerView, PhoneView } from '../../src/types';

export function phone(over: Partial<PhoneView> = {}): PhoneView {
  return {
    id: 'p1',
    name: 'iPhone de Léa',
    platform: 'ios',
    proximityMode: 'off',
    pairedAt: '2026-03-01T10:00:00Z',
    ...over,
  };
}

export function computer(over: Partial<ComputerView> = {}): ComputerView {
  return {
    id: 'c1',
    name: 'PC du bureau',
    platform: 'windows',
    kind: 'desktop',
    osVersion: null,
    state: 'locked',
    battery: null,
    onMains: true,
    lastSeenAt: null,
    ...over,
  };
}

export function appState(over: Partial<AppState> = {}): AppState {
  return {
    loaded: true,
    local: { name: 'MacBook de Léa', model: 'MacBook Air', platform: 'macos', osLabel: 'macOS 15', kind: 'laptop' },
    power: { battery: 80, onMains: false },
    sessionLocked: false,
    online: true,
    apiError: null,
    computerId: 'c0',
    phones: [],
    otherComputers: [],
    pairing: { code: 'K7Q2-9XTR', url: 'quillmere://pair/K7Q2-9XTR', expiresAt: '2026-03-01T10:10:00Z' },
    bluetooth: { status: 'idle', connectedPhones: [] },
    skipBluetoothStep: false,
    launchAtLogin: false,
    menuBarIcon: true,
    ...over,
  };
}
