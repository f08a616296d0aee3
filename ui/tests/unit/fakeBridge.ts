import { act } from '@testing-library/react';
import type { BridgeEvent, QmrBridge } from '../../src/bridge';

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// Stands in for the shell's injected script. Commands stay pending until the
// test settles them, so the page's behaviour between click and reply is visible.
export class FakeBridge implements QmrBridge {
  calls: Call[] = [];
  pending: Pending[] = [];
  handlers = new Map<string, Set<(e: BridgeEvent<unknown>) => void>>();
  unlistened = 0;

  install(): this {
    window.__QMR__ = this;
    return this;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    return new Promise((resolve, reject) => this.pending.push({ resolve, reject }));
  }

  listen(event: string, handler: (e: BridgeEvent<unknown>) => void): Promise<() => void> {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => {
      this.unlistened++;
      set.delete(handler);
    });
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async settle(index: number, value: unknown, ok = true): Promise<void> {
    await act(async () => {
      const p = this.pending[index];
      if (ok) p.resolve(value);
      else p.reject(value);
    });
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await act(async () => {
      for (const h of this.handlers.get(event) ?? []) h({ event, payload });
    });
  }
}
