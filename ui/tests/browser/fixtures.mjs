// States the fake bridge hands to the page, one per screen.

const local = { name: 'MacBook de Léa', model: 'MacBook Air', platform: 'macos', osLabel: 'macOS 15', kind: 'laptop' };

function base(over = {}) {
  return {
    loaded: true,
    local,
    power: { battery: 76, onMains: false },
    sessionLocked: false,
    online: true,
    apiError: null,
    computerId: 'c-0001',
    phones: [],
    otherComputers: [],
    pairing: {
      code: 'K7Q2-9XTR',
      url: 'quillmere://pair/K7Q2-9XTR',
      expiresAt: '2026-12-17T21:40:00Z',
    },
    bluetooth: { status: 'idle', connectedPhones: [] },
    skipBluetoothStep: false,
    launchAtLogin: true,
    menuBarIcon: false,
    ...over,
  };
}

const iphone = { id: 'p-1', name: 'iPhone de Léa', platform: 'ios', proximityMode: 'off', pairedAt: '2025-03-03T09:00:00Z' };
const pixel = { id: 'p-2', name: 'Pixel de Tom', platform: 'android', proximityMode: 'smart', pairedAt: '2026-11-02T18:30:00Z' };

const minutesAgo = (m) => new Date(Date.now() - m * 60000).toISOString();

export const fixtures = {
  empty: base({ loaded: false }),
  pairing: base(),
  pairingPending: base({ pairing: null, online: false }),
  bluetooth: base({ phones: [iphone, pixel], bluetooth: { status: 'denied', connectedPhones: [] } }),
  bluetoothWaiting: base({ phones: [pixel], bluetooth: { status: 'waiting', connectedPhones: [] }, online: false }),
  home: base({
    phones: [iphone, { ...pixel, proximityMode: 'off' }],
    otherComputers: [
      { id: 'c-2', name: 'PC du bureau', platform: 'windows', kind: 'desktop', osVersion: '11', state: 'locked', battery: null, onMains: true, lastSeenAt: minutesAgo(3) },
      { id: 'c-3', name: 'MacBook Pro de Sam avec un nom vraiment très long pour voir', platform: 'macos', kind: 'laptop', osVersion: null, state: 'unlocked', battery: 42, onMains: false, lastSeenAt: minutesAgo(0) },
      { id: 'c-4', name: 'Vieux portable', platform: 'linux', kind: 'laptop', osVersion: null, state: 'offline', battery: 5, onMains: false, lastSeenAt: '2025-01-04T08:00:00Z' },
    ],
  }),
  homeDesktop: base({
    local: { ...local, name: 'iMac', kind: 'desktop', model: '' },
    power: { battery: null, onMains: true },
    online: false,
    phones: [iphone],
  }),
};
