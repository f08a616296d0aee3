// The injected page bridge, run in Node against a stand-in for WebKit's
// message handler. Usage: node bridge_script_test.mjs path/to/bridge.js
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(process.argv[2], 'utf8');

function load() {
  const posted = [];
  const window = { webkit: { messageHandlers: { qmr: { postMessage: (m) => posted.push(JSON.parse(m)) } } } };
  new Function('window', source)(window);
  return { window, posted, native: window.__QMR_NATIVE__, qmr: window.__QMR__ };
}
const tick = () => new Promise((r) => setImmediate(r));

const tests = {
  async 'invoke posts one JSON message and settles with the parsed value'() {
    const { posted, native, qmr } = load();
    const p = qmr.invoke('get_state');
    assert.deepEqual(posted, [{ id: 1, cmd: 'get_state', args: {} }]);
    native.settle(1, true, JSON.stringify({ loaded: false }));
    assert.deepEqual(await p, { loaded: false });
    const q = qmr.invoke('lock_screen', { a: 1 });
    native.settle(2, false, JSON.stringify('SACLockScreenImmediate a renvoyé 1'));
    await assert.rejects(q, (e) => e === 'SACLockScreenImmediate a renvoyé 1');
    native.settle(2, true, 'null'); // a second answer changes nothing
  },
  async 'listen subscribes through the ACL path and delivers { event, payload }'() {
    const { posted, native, qmr } = load();
    const seen = [];
    const pending = qmr.listen('app-state', (e) => seen.push(e));
    assert.equal(posted[0].cmd, 'plugin:event|listen');
    assert.deepEqual(posted[0].args, { event: 'app-state', handler: 1 });
    native.settle(posted[0].id, true, '1');
    const unlisten = await pending;
    native.emit('app-state', JSON.stringify({ n: 1 }));
    native.emit('other', JSON.stringify({ n: 2 }));
    assert.deepEqual(seen, [{ event: 'app-state', payload: { n: 1 } }]);
    unlisten();
    assert.equal(posted.at(-1).cmd, 'plugin:event|unlisten');
    assert.deepEqual(posted.at(-1).args, { event: 'app-state', eventId: 1 });
    native.emit('app-state', JSON.stringify({ n: 3 }));
    assert.equal(seen.length, 1);
    native.settle(posted.at(-1).id, false, JSON.stringify('gone'));
    await tick(); // a refused unlisten is not an unhandled rejection
  },
  async 'a refused subscription rejects and keeps no handler'() {
    const { posted, native, qmr } = load();
    const seen = [];
    const p = qmr.listen('app-state', (e) => seen.push(e));
    native.settle(posted[0].id, false, JSON.stringify('Command plugin:event|listen not allowed by ACL'));
    await assert.rejects(p, (e) => e === 'Command plugin:event|listen not allowed by ACL');
    native.emit('app-state', 'null');
    assert.equal(seen.length, 0);
  },
  async 'the page cannot replace the bridge'() {
    const { window, qmr } = load();
    assert.throws(() => { 'use strict'; window.__QMR__ = {}; });
    assert.equal(window.__QMR__, qmr);
    assert.ok(Object.isFrozen(qmr));
    assert.ok(Object.isFrozen(window.__QMR_NATIVE__));
  },
  async 'without the message handler nothing is defined'() {
    const window = {};
    new Function('window', source)(window);
    assert.equal(window.__QMR__, undefined);
  },
};

let failed = 0;
process.on('unhandledRejection', (e) => { console.error('unhandled rejection', e); failed++; });
for (const [name, fn] of Object.entries(tests)) {
  try {
    await fn();
    await tick();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}
process.exit(failed ? 1 : 0);
