// The only way the page talks to the agent: the script the shell injects as
// window.__QMR__ before any of our scripts run.

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface QmrBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent<unknown>) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __QMR__?: QmrBridge;
  }
}

function bridge(): QmrBridge {
  const b = window.__QMR__;
  if (!b) throw new Error('bridge unavailable');
  return b;
}

// Never throws synchronously: a missing bridge or a throwing shell becomes a rejection.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return Promise.resolve(bridge().invoke(cmd, args)) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

export function listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
  try {
    return Promise.resolve(bridge().listen(event, handler as (e: BridgeEvent<unknown>) => void));
  } catch (err) {
    return Promise.reject(err);
  }
}
