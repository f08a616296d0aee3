// The agent's snapshot as it arrives in "app-state" and from get_state.

export type BluetoothStatus = 'idle' | 'waiting' | 'denied' | 'off' | 'on';

export interface LocalInfo {
  name: string;
  model: string;
  platform: string;
  osLabel: string;
  kind: string;
}

export interface PowerInfo {
  battery: number | null;
  onMains: boolean;
}

export interface PhoneView {
  id: string;
  name: string;
  platform: string;
  proximityMode: string;
  pairedAt: string;
}

export interface ComputerView {
  id: string;
  name: string;
  platform: string;
  kind: string;
  osVersion: string | null;
  state: string;
  battery: number | null;
  onMains: boolean;
  lastSeenAt: string | null;
}

export interface PairingInfo {
  code: string;
  url: string;
  expiresAt: string;
}

export interface BluetoothInfo {
  status: BluetoothStatus | string;
  connectedPhones: string[];
}

export interface AppState {
  loaded: boolean;
  local: LocalInfo;
  power: PowerInfo;
  sessionLocked: boolean;
  online: boolean;
  apiError: string | null;
  computerId: string | null;
  phones: PhoneView[];
  otherComputers: ComputerView[];
  pairing: PairingInfo | null;
  bluetooth: BluetoothInfo;
  skipBluetoothStep: boolean;
  launchAtLogin: boolean;
  menuBarIcon: boolean;
}
