import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { App } from '../../src/App';
import type { AppState } from '../../src/types';
import { FakeBridge } from './fakeBridge';
import { appState, phone } from './fixtures';

const offPhone = (id: string, pairedAt = '2026-03-01T10:00:00Z') => phone({ id, name: `Tél ${id}`, proximityMode: 'off', pairedAt });

async function start(first: AppState | null) {
  const bridge = new FakeBridge().install();
  const view = render(<App />);
  await act(async () => {});
  if (first) await bridge.settle(0, first);
  return { bridge, view };
}

function heading(): string {
  return screen.queryByRole('heading', { level: 1 })?.textContent ?? '';
}

describe('start-up', () => {
  it('asks get_state once, subscribes to app-state and draws nothing before the reply', async () => {
    const { bridge, view } = await start(null);
    expect(bridge.calls).toEqual([{ cmd: 'get_state', args: {} }]);
    expect(bridge.handlers.get('app-state')?.size).toBe(1);
    expect(view.container.innerHTML).toBe('<div class="screen"></div>');
  });

  it('shows an early event until the get_state reply replaces it', async () => {
    const { bridge } = await start(null);
    await bridge.emit('app-state', appState({ phones: [offPhone('a')] }));
    expect(screen.getByText('Téléphones associés')).toBeTruthy();
    await bridge.settle(0, appState());
    expect(heading()).toBe('Associez votre téléphone');
  });

  it('keeps the empty screen when get_state fails, until an event arrives', async () => {
    const { bridge, view } = await start(null);
    await bridge.settle(0, 'boom', false);
    expect(view.container.innerHTML).toBe('<div class="screen"></div>');
    await bridge.emit('app-state', appState());
    expect(heading()).toBe('Associez votre téléphone');
  });

  it('ends the subscription on unmount', async () => {
    const { bridge, view } = await start(appState());
    view.unmount();
    await act(async () => {});
    expect(bridge.unlistened).toBe(1);
    expect(bridge.handlers.get('app-state')?.size).toBe(0);
  });

  it('survives a page without the bridge', async () => {
    const view = render(<App />);
    await act(async () => {});
    expect(view.container.innerHTML).toBe('<div class="screen"></div>');
  });
});

describe('addingPhone', () => {
  async function addingFrom(state: AppState) {
    const ctx = await start(state);
    fireEvent.click(screen.getByRole('button', { name: /Ajouter un appareil/ }));
    expect(heading()).toBe('Associez votre téléphone');
    expect(screen.getByText('Retour à l’accueil')).toBeTruthy();
    return ctx;
  }

  it('keeps the pairing screen while the phone count is unchanged', async () => {
    const { bridge } = await addingFrom(appState({ phones: [offPhone('a')] }));
    await bridge.emit('app-state', appState({ phones: [offPhone('a')], online: false }));
    expect(heading()).toBe('Associez votre téléphone');
    expect(screen.getByText('Hors ligne')).toBeTruthy();
  });

  it('returns home when a further phone is listed', async () => {
    const { bridge } = await addingFrom(appState({ phones: [offPhone('a')] }));
    await bridge.emit('app-state', appState({ phones: [offPhone('a'), offPhone('b')] }));
    expect(heading()).toBe('MacBook de Léa');
  });

  it('goes to the Bluetooth step when the new phone needs it', async () => {
    const { bridge } = await addingFrom(appState({ phones: [offPhone('a')] }));
    const smart = phone({ id: 'b', name: 'Pixel de Tom', platform: 'android', proximityMode: 'smart', pairedAt: '2026-04-01T00:00:00Z' });
    await bridge.emit('app-state', appState({ phones: [offPhone('a'), smart] }));
    expect(heading()).toBe('Pixel de Tom est associé');
    // Once the step is skipped, the page is home: the reset already happened.
    await bridge.emit('app-state', appState({ phones: [offPhone('a'), smart], skipBluetoothStep: true }));
    expect(heading()).toBe('MacBook de Léa');
  });

  it('is left alone by a removal', async () => {
    const { bridge } = await addingFrom(appState({ phones: [offPhone('a'), offPhone('b')] }));
    await bridge.emit('app-state', appState({ phones: [offPhone('a')] }));
    expect(heading()).toBe('Associez votre téléphone');
    expect(screen.getByText('Retour à l’accueil')).toBeTruthy();
  });

  it('the back link returns home without a command', async () => {
    const { bridge } = await addingFrom(appState({ phones: [offPhone('a')] }));
    fireEvent.click(screen.getByText('Retour à l’accueil'));
    expect(heading()).toBe('MacBook de Léa');
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['get_state']);
  });
});

describe('header', () => {
  it.each([
    ['first pairing ignores online', appState({ online: true }), 'Aucun téléphone associé', 'rgb(161, 161, 166)'],
    ['home online', appState({ phones: [offPhone('a')], online: true }), 'Connecté', 'rgb(31, 122, 92)'],
    ['home offline', appState({ phones: [offPhone('a')], online: false }), 'Hors ligne', 'rgb(161, 161, 166)'],
    [
      'Bluetooth step offline',
      appState({ phones: [phone({ proximityMode: 'auto' })], online: false }),
      'Hors ligne',
      'rgb(161, 161, 166)',
    ],
  ])('%s', async (_n, state, text, dot) => {
    await start(state);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByTestId('header-dot').style.background).toBe(dot);
    expect(screen.getByRole('img', { name: 'Quillmere' })).toBeTruthy();
  });

  it('removing the last phone shows the first-pairing screen', async () => {
    const { bridge } = await start(appState({ phones: [offPhone('a')] }));
    await bridge.emit('app-state', appState({ phones: [] }));
    expect(screen.getByText('Aucun téléphone associé')).toBeTruthy();
    expect(screen.queryByText('Retour à l’accueil')).toBeNull();
  });
});
