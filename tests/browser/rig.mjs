// The world one browser journey runs in: a temporary home, simulated lights, the real light
// service and control panel, and a Chromium page on the panel. Everything started here is ended
// in close(), also when the journey failed; a journey that cannot make progress fails with a
// message saying what it waited for and what it saw.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const SERVICE_URL = 'http://127.0.0.1:18792';
export const PANEL_URL = 'http://127.0.0.1:18793';

// --exe, --sim and --artifacts, as the ctest entry passes them.
export function options() {
  const args = process.argv.slice(2);
  const get = (name) => {
    const at = args.indexOf(name);
    if (at < 0 || !args[at + 1]) throw new Error(`missing ${name} <path> on the command line`);
    return path.resolve(args[at + 1]);
  };
  return { exe: get('--exe'), sim: get('--sim'), artifacts: get('--artifacts') };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until `accept` takes its value; throws "<what>: ..., last seen <value>" after
// `timeout` ms. A probe that throws counts as not there yet.
export async function until(what, probe, accept, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last = '(nothing yet)';
  for (;;) {
    try {
      const value = await probe();
      last = value;
      if (accept(value)) return value;
    } catch (error) {
      if (error.fatal) throw error;
      last = `error: ${error.message.split('\n')[0]}`;
    }
    if (Date.now() > deadline) {
      throw new Error(`${what}: not reached within ${timeout} ms, last seen ${JSON.stringify(last)}`);
    }
    await sleep(200);
  }
}

export async function requestJson(url, body, timeout = 5000) {
  const init = { signal: AbortSignal.timeout(timeout) };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const reply = await fetch(url, init);
  return { status: reply.status, json: await reply.json() };
}

function tail(file, lines = 30) {
  try {
    return fs.readFileSync(file, 'utf8').trimEnd().split('\n').slice(-lines).join('\n');
  } catch {
    return '(no log)';
  }
}

function processGone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// The simulated lights: a tallyglow_light_sim child that reports every received line.
class Lights {
  constructor(tool, dir, count) {
    this.lines = [];
    this.waiters = new Set();
    this.child = spawn(tool, [dir, String(count)], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('light simulator: no "ready" within 10 s')), 10000);
      this.child.once('exit', (code) => reject(new Error(`light simulator exited early (${code})`)));
      readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
        const ready = /^ready (.+)$/.exec(line);
        const got = /^line (\d+) (.*)$/.exec(line);
        if (ready) {
          clearTimeout(timer);
          resolve(ready[1]);
        } else if (got) {
          this.lines.push({ light: Number(got[1]), text: got[2] });
          for (const wake of this.waiters) wake();
        }
      });
    });
  }

  received(light) {
    return this.lines.filter((l) => l.light === light).map((l) => l.text);
  }

  // Waits until light `light` has received a line for which `match` holds (a text or a test),
  // counting only lines from index `from` of that light on.
  async waitLine(light, match, { timeout = 15000, from = 0 } = {}) {
    const test = typeof match === 'function' ? match : (text) => text === match;
    const found = () => this.received(light).slice(from).some(test);
    if (found()) return;
    await new Promise((resolve, reject) => {
      const wake = () => {
        if (!found()) return;
        clearTimeout(timer);
        this.waiters.delete(wake);
        resolve();
      };
      const timer = setTimeout(() => {
        this.waiters.delete(wake);
        reject(new Error(`light ${light} never received ${typeof match === 'function' ? 'a matching line' : JSON.stringify(match)} within ${timeout} ms; it received ${JSON.stringify(this.received(light))}`));
      }, timeout);
      this.waiters.add(wake);
    });
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

export class Rig {
  // lights: how many simulated lights are plugged in; service: whether the test starts the light
  // service itself (the panel may start another one through the fixed install).
  // label names the artefacts kept when the setup fails.
  // env: settings added to the environment of the programs the rig starts.
  static async open(browser, opts, { lights = 1, service = true, locale = 'zh-CN', viewport, label = 'setup', env = {} } = {}) {
    const rig = new Rig(opts);
    Object.assign(rig.env, env);
    try {
      await rig.start(browser, { lights, service, locale, viewport });
    } catch (error) {
      rig.withLogs(error);
      await rig.close(label).catch(() => {});
      throw error;
    }
    return rig;
  }

  constructor(opts) {
    this.opts = opts;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tallyglow-browser-'));
    this.home = path.join(this.root, 'home');
    fs.mkdirSync(this.home);
    this.children = [];
    this.consoleErrors = [];
    this.pageErrors = [];
    this.cspViolations = [];
    this.env = {
      PATH: '/usr/local/bin:/usr/bin:/bin',
      LANG: 'C.UTF-8',
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.root, 'xdg-config'),
      XDG_STATE_HOME: path.join(this.root, 'xdg-state'),
      XDG_DATA_HOME: path.join(this.root, 'xdg-data'),
      XDG_RUNTIME_DIR: path.join(this.root, 'xdg-runtime'),
      // The update directory and other temporary files stay inside the rig.
      TMPDIR: path.join(this.root, 'tmp'),
    };
    fs.mkdirSync(this.env.TMPDIR);
    // TALLYGLOW_WEB_UI_DIR runs the journeys against page files being edited, without a rebuild.
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TALLYGLOW_WEB_UI_DIR']) {
      if (process.env[name]) this.env[name] = process.env[name];
    }
    this.configFile = path.join(this.env.XDG_CONFIG_HOME, 'TallyGlowZidez', 'config.json');
    this.logDir = path.join(this.env.XDG_STATE_HOME, 'TallyGlowZidez', 'logs');
  }

  async start(browser, { lights, service, locale, viewport }) {
    this.lights = new Lights(this.opts.sim, path.join(this.root, 'lights'), lights);
    this.env.TALLYGLOW_SERIAL_PORTS_FILE = await this.lights.ready;
    if (service) {
      const child = this.launch('service', ['service']);
      await until('light service answering GET /health', () => this.alive(child, requestJson(`${SERVICE_URL}/health`)),
        (r) => r.status === 200 && r.json.ok === true);
    }
    const panel = this.launch('panel', ['ui', '--no-browser']);
    await until('control panel answering GET /api/version', () => this.alive(panel, requestJson(`${PANEL_URL}/api/version`)),
      (r) => r.status === 200 && r.json.ok === true);

    this.context = await browser.newContext({ locale, viewport: viewport ?? { width: 1280, height: 800 } });
    // Runs before the page's own script; reported violations are collected in the page.
    await this.context.addInitScript(() => {
      window.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__cspViolations.push(`${e.violatedDirective} blocked ${e.blockedURI || '(inline)'}`);
      });
    });
    this.page = await this.context.newPage();
    this.page.setDefaultTimeout(15000);
    this.page.on('console', (m) => {
      if (m.type() === 'error') this.consoleErrors.push(m.text());
    });
    this.page.on('pageerror', (e) => this.pageErrors.push(String(e)));
    await this.page.goto(`${PANEL_URL}/`, { waitUntil: 'load' });
  }

  launch(name, args) {
    const log = path.join(this.root, `${name}.out`);
    const fd = fs.openSync(log, 'a');
    const child = spawn(this.opts.exe, args, { env: this.env, cwd: this.root, stdio: ['ignore', fd, fd] });
    fs.closeSync(fd);
    child.on('error', (error) => {
      child.spawnError = error;
    });
    this.children.push({ name, child, log });
    return child;
  }

  // `request`, unless `child` has already exited: then waiting longer is pointless.
  async alive(child, request) {
    const result = await request.catch((error) => error);
    if (child.spawnError || child.exitCode !== null || child.signalCode !== null) {
      const why = child.spawnError?.message ?? `exited (${child.exitCode ?? child.signalCode})`;
      const error = new Error(`${this.children.find((c) => c.child === child).name} ${why} before it answered`);
      error.fatal = true;
      throw error;
    }
    if (result instanceof Error) throw result;
    return result;
  }

  testId(id) {
    return this.page.getByTestId(id);
  }

  // Polls an attribute of a test id until it equals `expected`.
  async attributeBecomes(id, attribute, expected, timeout = 15000) {
    return until(`[data-testid=${id}] ${attribute} == ${JSON.stringify(expected)}`,
      () => this.testId(id).getAttribute(attribute, { timeout: 1000 }), (v) => v === expected, timeout);
  }

  readConfig() {
    return JSON.parse(fs.readFileSync(this.configFile, 'utf8'));
  }

  async cspFromPage() {
    try {
      return await this.page.evaluate(() => window.__cspViolations);
    } catch {
      return [];
    }
  }

  // Problems that no journey may leave: uncaught script errors and content policy violations.
  async assertNoPageProblems() {
    const csp = await this.cspFromPage();
    const cspConsole = this.consoleErrors.filter((m) => /Content Security Policy/i.test(m));
    const problems = [...this.pageErrors.map((e) => `uncaught: ${e}`), ...csp.map((v) => `CSP: ${v}`),
      ...cspConsole.map((m) => `CSP console: ${m}`)];
    if (problems.length) throw new Error(`the page reported problems:\n  ${problems.join('\n  ')}`);
  }

  withLogs(error) {
    const logs = [
      ...this.children.map((c) => `--- ${c.name} output\n${tail(c.log, 15)}`),
      `--- serial_service.log\n${tail(path.join(this.logDir, 'serial_service.log'))}`,
      `--- tallyglow.log\n${tail(path.join(this.logDir, 'tallyglow.log'), 15)}`,
    ];
    error.message += `\n${logs.join('\n')}`;
    return error;
  }

  // Processes of this rig that are not its children: a service that the panel or a hook started
  // detaches into a session of its own. They are found by the temporary home in their environment.
  strays() {
    const mark = `HOME=${this.home}\0`;
    const pids = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      try {
        const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1');
        if (environ.startsWith(mark) || environ.includes(`\0${mark}`)) pids.push(Number(entry));
      } catch {
        // gone already, or not ours to read
      }
    }
    return pids.filter((pid) => !processGone(pid));
  }

  // Ends everything; `name` labels the artefacts kept when the journey failed.
  async close(failedName) {
    if (failedName && this.page) {
      fs.mkdirSync(this.opts.artifacts, { recursive: true });
      await this.page.screenshot({ path: path.join(this.opts.artifacts, `failed-${failedName}.png`), timeout: 5000 })
        .catch(() => {});
    }
    if (this.context) await this.context.close().catch(() => {});
    for (const { child } of this.children) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
    for (const pid of this.strays()) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {}
    }
    let deadline = Date.now() + 5000;
    while (Date.now() < deadline && this.strays().length) await sleep(100);
    for (const pid of this.strays()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    deadline = Date.now() + 5000;
    while (Date.now() < deadline && this.strays().length) await sleep(50);
    const left = this.strays();
    if (this.lights) await this.lights.close();
    if (failedName) {
      const keep = path.join(this.opts.artifacts, `failed-${failedName}-logs`);
      try {
        fs.mkdirSync(keep, { recursive: true });
        if (fs.existsSync(this.logDir)) fs.cpSync(this.logDir, keep, { recursive: true });
        for (const c of this.children) fs.copyFileSync(c.log, path.join(keep, path.basename(c.log)));
      } catch {}
    }
    if (left.length) throw new Error(`processes of the journey would not end: ${left.join(' ')}`);
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}
