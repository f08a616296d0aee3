import { invoke } from './bridge';

// Results are not used: every visible effect comes back as a new "app-state".
// Rejections are swallowed here so a failed command never surfaces as an
// unhandled rejection; removePhone hands its promise back so the row can wait.
function fire(p: Promise<unknown>): void {
  p.catch(() => undefined);
}

export const commands = {
  lockScreen(): void {
    fire(invoke('lock_screen'));
  },
  removePhone(phoneId: string): Promise<unknown> {
    return invoke('remove_phone', { phoneId });
  },
  openBluetoothSettings(): void {
    fire(invoke('open_bluetooth_settings'));
  },
  skipBluetoothStep(): void {
    fire(invoke('skip_bluetooth_step'));
  },
  setLaunchAtLogin(enabled: boolean): void {
    fire(invoke('set_launch_at_login', { enabled }));
  },
  setMenuBarIcon(enabled: boolean): void {
    fire(invoke('set_menu_bar_icon', { enabled }));
  },
};
