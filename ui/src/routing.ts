import type { AppState, PhoneView } from './types';

export type Screen =
  | { kind: 'empty' }
  | { kind: 'pairing-first' }
  | { kind: 'bluetooth'; phone: PhoneView }
  | { kind: 'pairing-adding' }
  | { kind: 'home' };

export function computerWord(state: AppState): string {
  return state.local.platform === 'windows' ? 'PC' : 'Mac';
}

export function modelText(state: AppState): string {
  const model = state.local.model;
  return typeof model === 'string' && model !== '' ? model : computerWord(state);
}

// The phone the Bluetooth step is about: the most recently paired one that
// needs Bluetooth. Array.prototype.sort is stable, so ties keep list order.
export function bluetoothPhone(phones: PhoneView[]): PhoneView | undefined {
  const wanting = phones.filter((p) => p.proximityMode !== 'off');
  wanting.sort((a, b) => b.pairedAt.localeCompare(a.pairedAt));
  return wanting[0];
}

export function chooseScreen(state: AppState | null | undefined, addingPhone: boolean): Screen {
  if (state == null || !state.loaded) return { kind: 'empty' };
  if (state.phones.length === 0) return { kind: 'pairing-first' };
  const phone = bluetoothPhone(state.phones);
  if (phone && state.bluetooth.status !== 'on' && !state.skipBluetoothStep) {
    return { kind: 'bluetooth', phone };
  }
  if (addingPhone) return { kind: 'pairing-adding' };
  return { kind: 'home' };
}
