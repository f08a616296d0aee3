import { useEffect, useState } from 'react';
import type { AppState } from './types';
import { invoke, listen } from './bridge';
import { chooseScreen } from './routing';
import { PairingScreen } from './screens/PairingScreen';
import { BluetoothStep } from './screens/BluetoothStep';
import { HomeScreen } from './screens/HomeScreen';

export function App() {
  const [state, setState] = useState<AppState | null>(null);
  const [addingPhone, setAddingPhone] = useState(false);
  const [lastPhoneCount, setLastPhoneCount] = useState(0);

  useEffect(() => {
    // Whichever arrives last wins: the reply and the events both replace the state whole.
    invoke<AppState>('get_state').then(
      (s) => setState(s),
      () => undefined,
    );
    const subscription = listen<AppState>('app-state', (e) => setState(e.payload));
    subscription.catch(() => undefined);
    return () => {
      subscription.then(
        (unlisten) => unlisten(),
        () => undefined,
      );
    };
  }, []);

  // Adjusted during render (React re-renders before painting), so a newly
  // listed phone takes the user off the pairing screen without a stale frame.
  const phoneCount = state != null && Array.isArray(state.phones) ? state.phones.length : 0;
  if (phoneCount !== lastPhoneCount) {
    if (phoneCount > lastPhoneCount) setAddingPhone(false);
    setLastPhoneCount(phoneCount);
  }

  const screen = chooseScreen(state, addingPhone);
  switch (screen.kind) {
    case 'empty':
      return <div className="screen" />;
    case 'pairing-first':
      return <PairingScreen state={state!} />;
    case 'bluetooth':
      return <BluetoothStep state={state!} phone={screen.phone} />;
    case 'pairing-adding':
      return <PairingScreen state={state!} onBack={() => setAddingPhone(false)} />;
    case 'home':
      return <HomeScreen state={state!} onAddPhone={() => setAddingPhone(true)} />;
  }
}
