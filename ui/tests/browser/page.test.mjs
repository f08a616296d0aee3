// The built page (dist/) in Debian's chromium, with a fake bridge standing in
// for the shell's injected script. Screenshots are kept for a human look.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { fixtures } from './fixtures.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '../../dist');
const chromiumPath = process.env.QMR_CHROMIUM ?? '/usr/bin/chromium';
const shots = process.env.QMR_UI_SHOTS ?? path.join(os.tmpdir(), 'qmr-ui-shots');
fs.mkdirSync(shots, { recursive: true });

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

// Serves dist/ like the shell serves its asset table: unknown paths get the page.
function serve() {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = path.join(dist, path.normalize(urlPath));
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(dist, 'index.html');
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page before its scripts: the same two operations the shell injects.
function installFakeBridge(initial) {
  const handlers = new Map();
  window.__qmrCalls = [];
  window.__qmrEmit = (payload) => {
    for (const h of handlers.get('app-state') ?? []) h({ event: 'app-state', payload });
  };
  window.__QMR__ = {
    invoke(cmd, args) {
      window.__qmrCalls.push({ cmd, args });
      if (cmd === 'get_state') return Promise.resolve(JSON.parse(JSON.stringify(initial)));
      return Promise.resolve(null);
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
  };
}

let server;
let origin;
let context;
let profile;

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, 'index.html')), 'run `npm run build` first');
  server = await serve();
  origin = `http://127.0.0.1:${server.address().port}`;
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qmr-ui-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 800 },
    locale: 'fr-FR',
    timezoneId: 'Europe/Paris',
  });
  console.log(`screenshots in ${shots}`);
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

// Opens the page on a fixture and collects everything that should stay empty.
async function open(fixture, viewport = { width: 1280, height: 800 }) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  const foreign = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`failed: ${r.url()}`));
  page.on('request', (r) => {
    if (!r.url().startsWith(origin + '/') && !r.url().startsWith('data:')) foreign.push(r.url());
  });
  await page.addInitScript(installFakeBridge, fixtures[fixture]);
  await page.goto(origin + '/');
  await page.waitForFunction(() => document.querySelector('.screen') !== null);
  await page.evaluate(() => document.fonts.ready);
  return { page, problems, foreign };
}

async function finish({ page, problems, foreign }) {
  await page.close();
  assert.deepEqual(problems, []);
  assert.deepEqual(foreign, []);
}

// Every element stays inside the viewport's width: nothing pushes the page sideways.
async function assertNoHorizontalOverflow(page) {
  const res = await page.evaluate(() => {
    const w = document.documentElement.clientWidth;
    const out = [];
    for (const el of document.querySelectorAll('.screen *')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.right > w + 0.5 || r.left < -0.5)) out.push(`${el.tagName}.${el.textContent?.slice(0, 30)}`);
    }
    return { scroll: document.documentElement.scrollWidth, w, out };
  });
  assert.ok(res.scroll <= res.w, `page scrolls sideways: ${res.scroll} > ${res.w}`);
  assert.deepEqual(res.out, []);
}

const sizes = [
  { width: 420, height: 560 },
  { width: 1280, height: 800 },
];

const screens = [
  ['empty', null],
  ['pairing', 'Associez votre téléphone'],
  ['pairingPending', 'Associez votre téléphone'],
  ['bluetooth', 'Pixel de Tom est associé'],
  ['bluetoothWaiting', 'Pixel de Tom est associé'],
  ['home', 'MacBook de Léa'],
  ['homeDesktop', 'iMac'],
];

describe('the built files', () => {
  it('index.html loads one module script and one style sheet, nothing inline', () => {
    const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
    assert.match(html, /^<!doctype html>/i);
    assert.match(html, /<html lang="fr">/);
    assert.match(html, /<meta charset="UTF-8" \/>/);
    assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
    assert.match(html, /<title>Quillmere<\/title>/);
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    assert.equal(scripts.length, 1);
    assert.match(scripts[0], /^<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js">$/);
    assert.match(html, /<script[^>]*><\/script>/);
    const links = [...html.matchAll(/<link\b[^>]*>/g)].map((m) => m[0]);
    assert.equal(links.length, 1);
    assert.match(links[0], /^<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css">$/);
    assert.doesNotMatch(html, /<style|style=|icon/);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });

  it('holds the page, its script, its style sheet and 74 font files', () => {
    const files = fs.readdirSync(path.join(dist, 'assets'));
    assert.equal(fs.readdirSync(dist).sort().join(','), 'assets,index.html');
    assert.equal(files.filter((f) => /^index-[\w-]{8}\.(js|css)$/.test(f)).length, 2);
    const fonts = files.filter((f) => /^(inter|jetbrains-mono)-[a-z-]+-\d00-normal-[\w-]{8}\.woff2?$/.test(f));
    assert.equal(fonts.length, 74);
    assert.equal(files.length, 76);
    const css = fs.readFileSync(path.join(dist, 'assets', files.find((f) => f.endsWith('.css'))), 'utf8');
    assert.equal(css.match(/@font-face/g).length, 40);
  });
});

describe('every screen', () => {
  for (const [fixture, heading] of screens) {
    for (const size of sizes) {
      it(`${fixture} at ${size.width}×${size.height}`, async () => {
        const ctx = await open(fixture, size);
        const { page } = ctx;
        if (heading === null) {
          assert.equal(await page.evaluate(() => document.getElementById('root').innerHTML), '<div class="screen"></div>');
        } else {
          assert.equal(await page.locator('h1').textContent(), heading);
        }
        await assertNoHorizontalOverflow(page);
        await page.screenshot({ path: path.join(shots, `${fixture}-${size.width}x${size.height}.png`), fullPage: true });
        await finish(ctx);
      });
    }
  }
});

describe('the pairing screen', () => {
  it('shows a QR code that decodes to the pairing link', async () => {
    const ctx = await open('pairing');
    const file = path.join(shots, 'pairing-qr.png');
    await ctx.page.screenshot({ path: file });
    const r = spawnSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' });
    assert.equal(r.error, undefined, 'zbarimg (zbar-tools) is needed');
    assert.equal(r.status, 0, `zbarimg found no code: ${r.stderr}`);
    assert.equal(r.stdout.trim(), fixtures.pairing.pairing.url);
    await finish(ctx);
  });

  it('loads Inter and JetBrains Mono from the page’s own files', async () => {
    const ctx = await open('pairing');
    const loaded = await ctx.page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`),
    );
    for (const face of ['Inter 400', 'Inter 500', 'Inter 600', 'Inter 700', 'JetBrains Mono 600']) {
      assert.ok(loaded.includes(face), `${face} not loaded: ${loaded.join(', ')}`);
    }
    const fontFiles = await ctx.page.evaluate(() =>
      performance.getEntriesByType('resource').filter((e) => /\.woff2?$/.test(e.name)).map((e) => e.name),
    );
    assert.ok(fontFiles.length > 0);
    for (const f of fontFiles) assert.ok(f.startsWith(ctx.page.url().replace(/\/$/, '') + '/assets/'), f);
    await finish(ctx);
  });
});

describe('the home screen', () => {
  it('puts phones and preferences side by side only when wide', async () => {
    for (const [size, sideBySide] of [
      [{ width: 1280, height: 800 }, true],
      [{ width: 420, height: 560 }, false],
    ]) {
      const ctx = await open('home', size);
      const [phones, prefs] = await Promise.all(
        ['Téléphones associés', 'Préférences'].map((t) =>
          ctx.page.getByRole('heading', { name: t }).evaluate((el) => el.closest('section').getBoundingClientRect().toJSON()),
        ),
      );
      assert.equal(phones.top === prefs.top, sideBySide, JSON.stringify({ phones, prefs }));
      await finish(ctx);
    }
  });

  it('reaches the agent only through the bridge and redraws from new states', async () => {
    const ctx = await open('home');
    const { page } = ctx;
    await page.getByRole('switch', { name: 'Lancer Quillmere au démarrage' }).click();
    await page.getByRole('button', { name: 'Verrouiller maintenant' }).click();
    assert.deepEqual(await page.evaluate(() => window.__qmrCalls), [
      { cmd: 'get_state', args: {} },
      { cmd: 'set_launch_at_login', args: { enabled: false } },
      { cmd: 'lock_screen', args: {} },
    ]);
    // No optimistic update: the switch still shows the state's value.
    assert.equal(await page.getByRole('switch', { name: 'Lancer Quillmere au démarrage' }).getAttribute('aria-checked'), 'true');

    await page.getByRole('button', { name: 'Ajouter un appareil' }).click();
    assert.equal(await page.locator('h1').textContent(), 'Associez votre téléphone');
    await page.screenshot({ path: path.join(shots, 'pairing-adding-1280x800.png'), fullPage: true });
    const more = structuredClone(fixtures.home);
    more.phones.push({ id: 'p-3', name: 'Nouveau', platform: 'ios', proximityMode: 'off', pairedAt: new Date().toISOString() });
    more.launchAtLogin = false;
    await page.evaluate((s) => window.__qmrEmit(s), more);
    assert.equal(await page.locator('h1').textContent(), 'MacBook de Léa');
    assert.equal(await page.getByRole('switch', { name: 'Lancer Quillmere au démarrage' }).getAttribute('aria-checked'), 'false');
    await finish(ctx);
  });
});
