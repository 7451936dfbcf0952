// Browser journeys of the control panel: what a person does in the page, checked where it lands
// (the simulated light, config.json, the AI tool's settings file, the running service).
//
//   node journeys.test.mjs --exe <TallyGlow-Zidez> --sim <tallyglow_light_sim> --artifacts <dir>
//
// Needs the fixed ports free, so it runs inside tests/e2e/in-netns; ctest does that.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { PANEL_URL, Rig, SERVICE_URL, options, requestJson, until } from './rig.mjs';

const { chromium } = await import('playwright-core').catch((error) => {
  console.error(`playwright-core is not installed in tests/browser (run scripts/setup.sh): ${error.message}`);
  process.exit(2);
});
const opts = options();
const CHROMIUM = process.env.TALLYGLOW_CHROMIUM || '/usr/bin/chromium';
// Below ctest's time-out, so a stuck run still ends its processes and says where it stood.
const WATCHDOG_MS = 280000;

if (process.env.TALLYGLOW_TEST_NETNS !== '1') {
  console.error('the browser journeys need the fixed ports: run them through tests/e2e/in-netns');
  process.exit(2);
}

let browser;
let current = null;
let currentName = '';

const watchdog = setTimeout(async () => {
  console.error(`browser journeys: over ${WATCHDOG_MS / 1000} s, stopped during "${currentName}"`);
  if (current) await current.close('watchdog').catch((e) => console.error(e.message));
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}, WATCHDOG_MS);
watchdog.unref();
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, async () => {
    if (current) await current.close().catch(() => {});
    process.exit(1);
  });
}

before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: process.getuid() === 0 ? ['--no-sandbox'] : [],
    timeout: 30000,
  });
  // Artefacts of failures in an earlier run would mislead.
  fs.mkdirSync(opts.artifacts, { recursive: true });
  for (const entry of fs.readdirSync(opts.artifacts)) {
    if (entry.startsWith('failed-')) fs.rmSync(path.join(opts.artifacts, entry), { recursive: true, force: true });
  }
});

// An update server on a loopback port (the program fetches plain http only from loopback). Its
// package stops halfway until the journey lets it go on, and its digest never matches.
const PACKAGE_SIZE = 1024 * 1024;
const updates = await new Promise((resolve) => {
  let release = () => {};
  const server = http.createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === '/latest.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({
        version: 'v99.0.0',
        notes: ['A brighter light'],
        linux: { url: `${base}/pkg`, sha256: '0'.repeat(64), size: PACKAGE_SIZE },
      }));
    } else if (req.url === '/pkg') {
      res.writeHead(200, { 'Content-Length': PACKAGE_SIZE });
      res.write(Buffer.alloc(PACKAGE_SIZE / 2, 1));
      new Promise((go) => { release = go; }).then(() => res.end(Buffer.alloc(PACKAGE_SIZE / 2, 2)));
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  server.listen(0, '127.0.0.1', () => resolve({
    manifest: `http://127.0.0.1:${server.address().port}/latest.json`,
    release: () => release(),
    close: () => server.close(),
  }));
});

after(async () => {
  updates.release();
  updates.close();
  if (browser) await browser.close();
});

// One journey: a fresh rig (home, lights, service, panel, page), the body, then the checks every
// page must pass; the rig is taken down whatever happened.
function journey(name, rigOptions, body) {
  test(name, async () => {
    currentName = name;
    const label = name.replace(/[^a-z0-9]+/gi, '-').toLowerCase();
    const rig = await Rig.open(browser, opts, { ...rigOptions, label });
    current = rig;
    try {
      await body(rig);
      await rig.assertNoPageProblems();
    } catch (error) {
      rig.withLogs(error);
      await rig.close(label).catch(() => {});
      current = null;
      throw error;
    }
    current = null;
    await rig.close();
  });
}

// The light has its first settings and state: the service holds the link.
async function lightConnected(rig, light = 1) {
  await rig.lights.waitLine(light, (t) => /^BRIGHTNESS:\d+$/.test(t));
  await rig.lights.waitLine(light, (t) => /^[A-Z_]+$/.test(t));
}

const CJK = /[\u3400-\u9fff]/;

journey('the page loads cleanly and follows the live state', {}, async (rig) => {
  const first = await until('lamp shows a state', () => rig.testId('lamp').getAttribute('data-state'), (v) => !!v);
  assert.notEqual(first, 'BUSY', 'the lamp shows BUSY before anyone set it');
  const posted = await requestJson(`${SERVICE_URL}/status`, { state: 'BUSY', source: 'codex' });
  assert.equal(posted.json.accepted_state, 'BUSY', `service refused the state: ${JSON.stringify(posted.json)}`);
  await rig.attributeBecomes('lamp', 'data-state', 'BUSY');
  await until('state name shown', () => rig.testId('state-name').textContent(), (v) => v.trim() && v.trim() !== '—');
  await until('last event names the tool', () => rig.testId('last-event').textContent(), (v) => /codex/i.test(v));
  assert.equal(await rig.testId('poll-error').isHidden(), true, 'poll-error banner shown while the service answers');
  assert.deepEqual(rig.consoleErrors, [], 'console errors while loading and polling');
});

journey('a state button reaches the light', {}, async (rig) => {
  await lightConnected(rig);
  const from = rig.lights.received(1).length;
  await rig.testId('state-button-ERROR').click();
  await rig.lights.waitLine(1, 'ERROR', { from });
  await rig.attributeBecomes('lamp', 'data-state', 'ERROR');
});

journey('the brightness slider sets the light and config.json', {}, async (rig) => {
  await lightConnected(rig);
  // What the browser does when the user lets go of the slider at 37.
  await rig.testId('brightness-slider').evaluate((slider) => {
    slider.value = '37';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    slider.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await rig.lights.waitLine(1, 'BRIGHTNESS:37');
  await until('config.json brightness_percent', () => rig.readConfig().brightness_percent, (v) => v === 37);
  await rig.attributeBecomes('lamp', 'data-brightness', '37');
});

journey('with two lights one is picked and the other goes away', { lights: 2 }, async (rig) => {
  const candidates = rig.page.getByTestId('candidate');
  await until('two candidates listed', () => candidates.count(), (n) => n === 2);
  const ports = [await candidates.nth(0).getAttribute('data-port'), await candidates.nth(1).getAttribute('data-port')];
  assert.notEqual(ports[0], ports[1], 'both candidates name the same port');
  const lightOf = (port) => Number(/light-(\d+)/.exec(port)?.[1]);
  const [picked, other] = ports;
  await candidates.nth(0).getByTestId('candidate-pick').click();
  await until(`candidate ${other} gone`, () => rig.page.locator(`[data-testid=candidate][data-port="${other}"]`).count(),
    (n) => n === 0);
  await lightConnected(rig, lightOf(picked));
  await rig.attributeBecomes('connection-status', 'data-connected', 'true');
  assert.equal(rig.readConfig().serial_port, picked, 'config.json binds the picked port');
  assert.deepEqual(rig.lights.received(lightOf(other)), [], 'the other light was written to');
});

journey('installing the Claude Code hooks', {}, async (rig) => {
  await rig.testId('tool-install-claude_code').click();
  await rig.attributeBecomes('tool-card-claude_code', 'data-installed', 'true');
  const message = rig.testId('tool-message-claude_code');
  await until('install message shown', () => message.textContent(), (v) => v.trim().length > 0);
  assert.notEqual(await message.getAttribute('data-kind'), 'error', `install reported: ${await message.textContent()}`);
  const settings = JSON.parse(fs.readFileSync(path.join(rig.home, '.claude', 'settings.json'), 'utf8'));
  const commands = Object.values(settings.hooks ?? {}).flat().flatMap((group) => group.hooks ?? []).map((h) => h.command);
  assert.ok(commands.length > 0, `no hooks in settings.json: ${JSON.stringify(settings)}`);
  for (const command of commands) assert.match(command, /TallyGlow-Zidez"? send [A-Z_]+ --source claude_code$/);
});

journey('stopping and starting the service', {}, async (rig) => {
  await lightConnected(rig);
  await rig.attributeBecomes('service-status', 'data-running', 'true');
  await rig.testId('service-stop').click();
  await rig.attributeBecomes('service-status', 'data-running', 'false');
  const answers = () => requestJson(`${SERVICE_URL}/health`, undefined, 1000).then(() => true, () => false);
  await until('light service no longer answering after stop', answers, (v) => v === false, 10000);
  const from = rig.lights.received(1).length;
  await rig.testId('service-start').click();
  await rig.attributeBecomes('service-status', 'data-running', 'true', 30000);
  assert.ok(fs.existsSync(path.join(rig.env.XDG_DATA_HOME, 'TallyGlowZidez', 'TallyGlow-Zidez')),
    'the start did not put the program into the fixed install');
  await rig.lights.waitLine(1, (t) => /^BRIGHTNESS:\d+$/.test(t), { from });
});

journey('the English switch changes the texts', {}, async (rig) => {
  const ids = ['service-start', 'service-stop', 'rescan', 'unbind'];
  const texts = () => Promise.all(ids.map((id) => rig.testId(id).textContent()));
  const lang = () => rig.page.evaluate(() => document.documentElement.lang);
  assert.equal(await lang(), 'zh-CN');
  const chinese = await texts();
  assert.ok(chinese.every((t) => CJK.test(t)), `expected Chinese texts first: ${JSON.stringify(chinese)}`);
  await rig.testId('lang-toggle').click();
  await until('html lang', lang, (v) => v === 'en');
  const english = await texts();
  assert.ok(english.every((t, i) => t.trim() && !CJK.test(t) && t !== chinese[i]),
    `texts after the switch: ${JSON.stringify(english)}`);
  await rig.page.reload();
  await until('html lang after reload', lang, (v) => v === 'en');
});

journey('no serious accessibility violation', {}, async (rig) => {
  await until('lamp shows a state', () => rig.testId('lamp').getAttribute('data-state'), (v) => !!v);
  await rig.testId('tool-card-claude_code').waitFor();
  // Evaluated through the debugging protocol, which the page's content policy does not govern.
  const require = createRequire(import.meta.url);
  await rig.page.evaluate(fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8'));
  const violations = await rig.page.evaluate(async () => (await window.axe.run(document)).violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.help} at ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`));
  assert.deepEqual(violations, [], 'axe-core found serious or critical violations');
});

journey('an update is checked, downloaded with a progress bar and refused when its digest is wrong',
  { env: { TALLYGLOW_UPDATE_MANIFEST_URL: updates.manifest } }, async (rig) => {
    await rig.testId('update-check').click();
    await rig.attributeBecomes('update-status', 'data-available', 'true');
    assert.match(await rig.testId('update-notes').textContent(), /A brighter light/);
    await rig.testId('update-install').click();
    await until('half the package shown as received',
      () => rig.testId('update-progress').getAttribute('data-received'), (v) => Number(v) >= PACKAGE_SIZE / 2);
    assert.equal(await rig.testId('update-progress').getAttribute('data-phase'), 'downloading');
    const shown = await rig.testId('update-progress').evaluate((bar) => bar.value);
    assert.ok(shown >= 49 && shown < 100, `the bar shows ${shown} % for half the package`);
    await rig.page.locator('.card-update').screenshot({ path: path.join(opts.artifacts, 'update-downloading.png') });
    updates.release();
    await rig.attributeBecomes('update-progress', 'data-phase', 'failed');
    assert.match(await rig.testId('update-message').textContent(), /更新包校验失败/);
    await rig.page.locator('.card-update').screenshot({ path: path.join(opts.artifacts, 'update-failed.png') });
    // The panel keeps running the version it had.
    const progress = await requestJson(`${PANEL_URL}/api/update/progress`);
    assert.equal(progress.json.phase, 'failed');
    assert.equal(progress.json.received, PACKAGE_SIZE);
  });

journey('screenshots of the main view', {}, async (rig) => {
  await lightConnected(rig);
  await rig.attributeBecomes('connection-status', 'data-connected', 'true');
  await rig.testId('tool-card-claude_code').waitFor();
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    await rig.page.setViewportSize({ width, height });
    await rig.page.waitForTimeout(300);
    const file = path.join(opts.artifacts, `panel-${width}x${height}.png`);
    await rig.page.screenshot({ path: file });
    const overflow = await rig.page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(overflow <= width, `the page is ${overflow} px wide at a ${width} px viewport`);
  }
});
