// Opens a page in headless Chromium and carries out a list of steps on it, through the browser's
// DevTools protocol over a pipe (no network port, no package needed):
//   node drive_page.js CHROMIUM PAGE.html WIDTH HEIGHT STEPS.json
// STEPS.json is an array of steps, each one object:
//   {"open": "fragment"}   load the page with that fragment and wait for its first frame
//   {"hash": "fragment"}   set the address's fragment as a user editing it would
//   {"key": "d"}           press and release a key (its character)
//   {"drag": {"button": "left"|"middle", "shift": false, "from": [x, y], "to": [x, y]}}
//   {"wheel": {"at": [x, y], "deltaY": -100}}
//   {"shot": "file.png"}   wait until the page has drawn everything asked for, then save the
//                          viewport as PNG
//   {"eval": "expression"} the value of a JavaScript expression (awaited when a promise)
// Prints one JSON object: {"values": [...], "console": [...], "states": [...]}, where values
// are the eval results in order and states the page's state after each step.
// Ends with status 0, 1 when a step fails, and 77 when Chromium cannot be started, so that a
// machine without a usable browser skips the tests instead of failing them.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [chromium, pageFile, widthText, heightText, stepsFile] = process.argv.slice(2);
const width = Number(widthText);
const height = Number(heightText);
const steps = JSON.parse(fs.readFileSync(stepsFile, 'utf8'));
const STEP_TIMEOUT_MS = 120000;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velucast-chromium-'));
const args = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  `--user-data-dir=${profile}`, '--remote-debugging-pipe', '--force-device-scale-factor=1',
  `--window-size=${width},${height}`, '--hide-scrollbars', '--mute-audio', '--disable-dev-shm-usage',
];
// Chromium's sandbox refuses to run as root; anyone else keeps it.
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
if (process.env.VELUCAST_CHROMIUM_FLAGS) args.push(...process.env.VELUCAST_CHROMIUM_FLAGS.split(' '));
args.push('about:blank');

let browser;
let started = false;
function cleanUp() {
  try { if (browser && browser.exitCode === null) browser.kill('SIGKILL'); } catch (e) { /* gone */ }
  try { fs.rmSync(profile, { recursive: true, force: true }); } catch (e) { /* best effort */ }
}

function fail(status, message) {
  process.stderr.write(message + '\n');
  cleanUp();
  process.exit(status);
}

try {
  browser = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
} catch (e) {
  fail(77, `chromium cannot start: ${e.message}`);
}
let browserLog = '';
browser.stderr.on('data', (d) => { browserLog = (browserLog + d).slice(-4000); });
browser.on('error', (e) => fail(77, `chromium cannot start (${chromium}): ${e.message}`));
browser.on('exit', (code, signal) => {
  if (!started) fail(77, `chromium ended before it answered (${code || signal}): ${browserLog}`);
});

const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];
let nextId = 1;
const waiting = new Map();
const consoleLines = [];
let pending = Buffer.alloc(0);

fromBrowser.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  let end;
  while ((end = pending.indexOf(0)) >= 0) {
    const message = JSON.parse(pending.subarray(0, end).toString('utf8'));
    pending = pending.subarray(end + 1);
    if (message.id !== undefined && waiting.has(message.id)) {
      const { resolve, reject } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) reject(new Error(JSON.stringify(message.error)));
      else resolve(message.result);
    } else if (message.method === 'Runtime.consoleAPICalled') {
      const text = message.params.args.map((a) => (a.value !== undefined ? String(a.value) : a.description || '')).join(' ');
      consoleLines.push(`${message.params.type}: ${text}`);
    } else if (message.method === 'Runtime.exceptionThrown') {
      consoleLines.push(`exception: ${message.params.exceptionDetails.exception?.description || message.params.exceptionDetails.text}`);
    }
  }
});

function send(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    toBrowser.write(JSON.stringify(message) + '\0');
  });
}

function withTimeout(promise, what) {
  return Promise.race([promise, new Promise((_, reject) =>
    setTimeout(() => reject(new Error(`timed out: ${what}`)), STEP_TIMEOUT_MS))]);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const version = await withTimeout(send('Browser.getVersion'), 'browser start').catch((e) => fail(77, `chromium does not answer: ${e.message}`));
  started = true;
  void version;
  const { targetInfos } = await send('Target.getTargets');
  const target = targetInfos.find((t) => t.type === 'page');
  const { sessionId } = await send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  const call = (method, params) => withTimeout(send(method, params, sessionId), method);
  await call('Runtime.enable');
  await call('Page.enable');
  await call('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });

  async function evaluate(expression) {
    const r = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
    return r.result.value;
  }
  const settle = () => evaluate('window.velucast && velucast.settled ? velucast.settled().then(() => true) : false');
  const state = () => evaluate('window.velucast && velucast.state ? JSON.stringify(velucast.state) : null');

  const url = 'file://' + path.resolve(pageFile);
  const values = [];
  const states = [];
  for (const step of steps) {
    if (step.open !== undefined) {
      // By way of a blank page, so that a new fragment loads the page anew instead of only
      // changing the fragment of the page already open.
      await call('Page.navigate', { url: 'about:blank' });
      await call('Page.navigate', { url: url + (step.open ? '#' + step.open : '') });
      const deadline = Date.now() + STEP_TIMEOUT_MS;
      for (;;) {
        const done = await evaluate('document.readyState === "complete" && !!window.velucast && (velucast.frames > 0 || velucast.error !== null)').catch(() => false);
        if (done) break;
        if (Date.now() > deadline) throw new Error('the page drew no frame');
        await sleep(25);
      }
    } else if (step.hash !== undefined) {
      await evaluate(`location.hash = ${JSON.stringify(step.hash)}; true`);
      await sleep(50);
    } else if (step.key !== undefined) {
      const key = step.key;
      const shift = key.length === 1 && key !== key.toLowerCase();
      const modifiers = shift ? 8 : 0;
      await call('Input.dispatchKeyEvent', { type: 'keyDown', key, text: key, unmodifiedText: key, modifiers });
      await call('Input.dispatchKeyEvent', { type: 'keyUp', key, modifiers });
    } else if (step.drag !== undefined) {
      const d = step.drag;
      const button = d.button || 'left';
      const modifiers = d.shift ? 8 : 0;
      const buttons = button === 'left' ? 1 : 4;
      const [x0, y0] = d.from;
      const [x1, y1] = d.to;
      await call('Input.dispatchMouseEvent', { type: 'mouseMoved', x: x0, y: y0, modifiers });
      await call('Input.dispatchMouseEvent', { type: 'mousePressed', x: x0, y: y0, button, buttons, clickCount: 1, modifiers });
      const n = d.steps || 4;
      for (let i = 1; i <= n; ++i) {
        const x = Math.round(x0 + (x1 - x0) * i / n), y = Math.round(y0 + (y1 - y0) * i / n);
        await call('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y, button, buttons, modifiers });
      }
      await call('Input.dispatchMouseEvent', { type: 'mouseReleased', x: x1, y: y1, button, buttons: 0, clickCount: 1, modifiers });
    } else if (step.wheel !== undefined) {
      const [x, y] = step.wheel.at || [width / 2, height / 2];
      await call('Input.dispatchMouseEvent', { type: 'mouseWheel', x, y, deltaX: 0, deltaY: step.wheel.deltaY });
      await sleep(30);
    } else if (step.shot !== undefined) {
      await settle();
      const shot = await call('Page.captureScreenshot', { format: 'png', clip: { x: 0, y: 0, width, height, scale: 1 }, captureBeyondViewport: false });
      fs.writeFileSync(step.shot, Buffer.from(shot.data, 'base64'));
    } else if (step.eval !== undefined) {
      values.push(await evaluate(step.eval));
    }
    states.push(JSON.parse(await state() || 'null'));
  }
  await send('Browser.close').catch(() => {});
  return JSON.stringify({ values, console: consoleLines, states }) + '\n';
}

// A large report to a pipe is written in the background: end only once it is out.
main().then((report) => process.stdout.write(report, () => { cleanUp(); process.exit(0); }),
            (e) => fail(1, `${e.stack || e}\n${consoleLines.join('\n')}`));
