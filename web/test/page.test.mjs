// The page in Debian's Chromium: it loads without a console error or a request leaving the
// machine, its controls drive the machines, its offline render equals pelmot-render's float output
// bit for bit, the audio worklet's output equals the offline render, and a file that is not audio
// gets a message. Leaves a screenshot in build/web.
//
//   PELMOT_RENDER=build/normal/tools/render/pelmot-render node --test web/test/
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const pageDir = join(root, 'build/web/page');
const screenshot = join(root, 'build/web/screenshot.png');
const renderTool = process.env.PELMOT_RENDER ? resolve(process.env.PELMOT_RENDER) : join(root, 'build/normal/tools/render/pelmot-render');

function onPath(names) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of names) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch { /* next */ }
    }
  }
  throw new Error(`none of ${names.join(', ')} found on PATH`);
}

// The samples of a WAV file: its format chunk's words and its data chunk's bytes.
function wavData(bytes) {
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.toString('latin1', 8, 12), 'WAVE');
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('latin1', at, at + 4), size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      let tag = bytes.readUInt16LE(at + 8);
      if (tag === 0xfffe) tag = bytes.readUInt16LE(at + 32);
      format = { tag, channels: bytes.readUInt16LE(at + 10), rate: bytes.readUInt32LE(at + 12), bits: bytes.readUInt16LE(at + 22) };
    }
    if (id === 'data') return { format, data: bytes.subarray(at + 8, at + 8 + size) };
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

let server, browser, page, origin;
const problems = [];
const work = mkdtempSync(join(tmpdir(), 'pelmot-web-'));

before(async () => {
  server = spawn('python3', [join(root, 'web/serve.py'), pageDir, '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  origin = await new Promise((done, fail) => {
    server.stdout.once('data', (chunk) => done(String(chunk).trim().replace(/\/$/, '')));
    server.once('exit', (code) => fail(new Error(`serve.py exited with ${code}`)));
  });
  browser = await chromium.launch({
    executablePath: process.env.PELMOT_CHROMIUM || onPath(['chromium', 'chromium-browser']),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
      '--js-flags=--expose-gc'],
  });
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1100, height: 900 } });
  page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith('blob:') && !url.startsWith('data:')) problems.push(`request: ${url}`);
  });
  await page.goto(`${origin}/`);
  await page.waitForSelector('body[data-ready="true"][data-renders]', { state: 'attached', timeout: 30000 });
});

after(async () => {
  await browser?.close();
  server?.kill();
  rmSync(work, { recursive: true, force: true });
});

// Types a value and leaves the field with Tab, as a keyboard user does.
async function enter(selector, value) {
  await page.fill(selector, String(value));
  await page.press(selector, 'Tab');
}

// Renders in the page, downloads the WAV, runs the page's command line in the same folder and
// checks that both files hold the same samples.
async function renderBoth() {
  const renders = Number(await page.getAttribute('body', 'data-renders'));
  await page.click('#render');
  await page.waitForFunction((n) => Number(document.body.dataset.renders) > n, renders);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const pageWav = join(work, 'page.wav');
  await download.saveAs(pageWav);
  const command = await page.inputValue('#command');
  execFileSync('bash', ['-c', command], {
    cwd: work, stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, PATH: `${dirname(renderTool)}${delimiter}${process.env.PATH}` },
  });
  const fromPage = wavData(readFileSync(pageWav));
  const fromTool = wavData(readFileSync(join(work, download.suggestedFilename())));
  assert.deepEqual(fromTool.format, fromPage.format);
  assert.equal(fromPage.data.length, fromTool.data.length, 'the same number of frames');
  assert.ok(fromPage.data.equals(fromTool.data), 'the same bits');
  return { command, fromPage, fromTool };
}

// A WAV file of noise bursts: 16-bit integer or 32-bit float samples, mono or stereo.
function noiseWav({ rate, channels, float, bits = float ? 32 : 16, seconds }) {
  const frames = Math.round(seconds * rate), width = bits / 8, dataBytes = frames * channels * width;
  const bytes = Buffer.alloc(44 + dataBytes);
  bytes.write('RIFF', 0, 'latin1'); bytes.writeUInt32LE(36 + dataBytes, 4); bytes.write('WAVEfmt ', 8, 'latin1');
  bytes.writeUInt32LE(16, 16); bytes.writeUInt16LE(float ? 3 : 1, 20); bytes.writeUInt16LE(channels, 22);
  bytes.writeUInt32LE(rate, 24); bytes.writeUInt32LE(rate * channels * width, 28);
  bytes.writeUInt16LE(channels * width, 32); bytes.writeUInt16LE(8 * width, 34);
  bytes.write('data', 36, 'latin1'); bytes.writeUInt32LE(dataBytes, 40);
  let seed = 12345;
  for (let i = 0; i < frames * channels; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    const burst = Math.floor(i / channels) % Math.round(rate / 4) < rate / 40 ? 1 : 0;
    const v = (seed / 2147483648 * 2 - 1) * 0.7 * burst;
    const at = 44 + width * i, top = 2 ** (bits - 1) - 1;
    if (float) bytes.writeFloatLE(v, at);
    else if (bits === 8) bytes.writeUInt8(Math.round(v * top) + 128, at);
    else bytes.writeIntLE(Math.round(v * top), at, width);
  }
  return bytes;
}

test('the controls, the offline render and pelmot-render agree bit for bit', async () => {
  await page.selectOption('#chain', 'BT');
  await enter('#B-p0-number', 420);       // Threshold
  await enter('#B-p1-number', 16000);     // Drive
  await page.selectOption('#T-p3', { label: 'ms' });
  await enter('#T-p1-number', 350);
  await enter('#T-p2-number', 525);
  await enter('#T-p4-number', 104);       // FeedBack
  await enter('#T-p5-number', 4000);      // LPF
  await page.focus('#B-p2');              // Amount, by its slider's arrow keys
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
  assert.equal(await page.inputValue('#B-p2-number'), '4099');
  await enter('#T-a0', 32);               // Sweep(numsamples)
  await enter('#bpm', 96);
  await enter('#tpb', 3);
  await enter('#tail', 12);
  // The machine's own texts, live beside the controls.
  assert.equal(await page.textContent('#T-p4-text'), '62.5%');
  assert.equal(await page.textContent('#T-p5-text'), '4000Hz');
  assert.equal(await page.textContent('#T-p1-text'), '350 ms');

  const { command, fromPage, fromTool } = await renderBoth();
  for (const word of ['--demo', '--set Amount=4099', '--bpm 96', '--tpb 3', '--tail 12', '--machine Brumex', '--machine Tarvel',
    '--set LengthUnit=ms', '--set FeedBack=62.5%', '--set LPF=4000Hz', "--set 'Sweep(numsamples)=32'"])
    assert.ok(command.includes(word), `${word} in: ${command}`);
  assert.ok(command.indexOf('Brumex') < command.indexOf('Tarvel'), command);
  assert.deepEqual(fromPage.format, { tag: 3, channels: 2, rate: 44100, bits: 32 });
  // More than the 4 s demo: the echoes' tail is in both.
  assert.ok(fromPage.data.length > 4 * 44100 * 8, `only ${fromPage.data.length} bytes`);
});

test('the audio worklet in an OfflineAudioContext gives the offline render', async () => {
  const result = await page.evaluate(() => window.pelmotPage.compareWorklet(8192));
  assert.ok(result.frames > 4 * 44100, JSON.stringify(result));
  assert.equal(result.differences, 0, `first difference at frame ${result.first}: ${JSON.stringify(result)}`);
  assert.equal(result.afterEnd, 0, 'silence after the end of the render');
});

test('the page plays live without an error', async () => {
  await page.check('#loop');
  await page.click('#play');
  await page.waitForFunction(() => /^Playing/.test(document.getElementById('play-state').textContent));
  await page.waitForFunction(() => window.pelmotPage.playPosition() > 4096);
  const shown = await page.$eval('#message', (m) => (m.hidden ? '' : m.textContent));
  assert.equal(shown, '');
  await page.waitForTimeout(1500);        // a second and a half of spectrogram for the picture
  await page.screenshot({ path: screenshot, fullPage: true });
  await page.click('#T-command0');        // Reset, while it plays
  assert.equal(await page.textContent('#message'), 'Tarvel: Reset');
  await page.click('#stop');
});

// The browser's processes: all that descend from this one, but for the page's server.
function browserProcesses() {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'latin1');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const ours = new Set([process.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (!ours.has(pid) && ours.has(parent) && pid !== server.pid) { ours.add(pid); grew = true; }
    }
  }
  ours.delete(process.pid);
  return [...ours];
}

// CPU time (s) and resident memory (bytes) of the browser's processes.
function usage() {
  let seconds = 0, bytes = 0;
  for (const pid of browserProcesses()) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ');
      seconds += (Number(fields[11]) + Number(fields[12])) / 100;  // utime and stime in clock ticks
      bytes += Number(readFileSync(`/proc/${pid}/statm`, 'latin1').split(' ')[1]) * 4096;
    } catch { /* gone */ }
  }
  return { seconds, bytes };
}

// Share of one core the browser used over a few seconds of a page at rest, after a collection.
async function restingCost(where) {
  await where.evaluate(() => window.gc());
  await where.waitForTimeout(1000);
  const from = usage(), started = Date.now();
  await where.waitForTimeout(3000);
  const to = usage();
  return { core: (to.seconds - from.seconds) / ((Date.now() - started) / 1000), bytes: to.bytes };
}

test('Stop ends the player: after 20 Play/Stop cycles no processor runs and the page costs what it did before', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const fresh = await context.newPage();
  fresh.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // The browser's own account of the page's audio: its contexts, their worklet nodes, and the
  // share of each render quantum that the audio thread spends.
  const cdp = await context.newCDPSession(fresh);
  let realtime = null, created = 0;
  const open = new Set();
  cdp.on('WebAudio.contextCreated', ({ context: c }) => {
    if (c.contextType === 'realtime') { realtime = c.contextId; open.add(c.contextId); }
  });
  cdp.on('WebAudio.contextChanged', ({ context: c }) => { if (c.contextState === 'closed') open.delete(c.contextId); });
  cdp.on('WebAudio.contextWillBeDestroyed', ({ contextId }) => open.delete(contextId));
  cdp.on('WebAudio.audioNodeCreated', ({ node }) => { if (node.nodeType === 'AudioWorklet') created++; });
  await cdp.send('WebAudio.enable');
  const load = async () => {
    await fresh.waitForTimeout(1000);
    return (await cdp.send('WebAudio.getRealtimeData', { contextId: realtime })).realtimeData.renderCapacity;
  };
  await fresh.goto(`${origin}/`);
  await fresh.waitForSelector('body[data-ready="true"][data-renders]', { state: 'attached', timeout: 30000 });
  const before = await restingCost(fresh);
  let playing = 0;
  for (let cycle = 0; cycle < 20; cycle++) {
    await fresh.click('#play');
    await fresh.waitForFunction(() => window.pelmotPage.playPosition() > 2048);
    if (cycle === 0) playing = await load();
    await fresh.click('#stop');
  }
  assert.equal(created, 20, 'one processor a Play');
  // Each Stop ended its processor: the 20 cost the audio thread less than one chain playing.
  const stopped = await load();
  assert.ok(stopped < playing, `render load ${stopped} after 20 cycles against ${playing} while one chain played`);
  // With nothing to play the context closes.
  for (let tries = 0; open.size > 0 && tries < 40; tries++) await fresh.waitForTimeout(250);
  assert.equal(open.size, 0, 'the audio context closed once nothing played');
  const after = await restingCost(fresh);
  const report = `before ${(100 * before.core).toFixed(1)}% of a core and ${(before.bytes / 2 ** 20).toFixed(0)} MB, ` +
    `after ${(100 * after.core).toFixed(1)}% and ${(after.bytes / 2 ** 20).toFixed(0)} MB`;
  console.log(`# resting cost: ${report}`);
  assert.ok(after.core - before.core < 0.02, report);
  assert.ok(after.bytes - before.bytes < 20 * 2 ** 20, report);
  await context.close();
});

test('a picked WAV file renders as pelmot-render renders the file itself', async () => {
  const cases = [
    { name: 'noise 16-bit.wav', rate: 48000, channels: 2, float: false, seconds: 1.5, chain: 'TB' },
    { name: 'noise float mono.wav', rate: 22050, channels: 1, float: true, seconds: 1.0, chain: 'T' },
    { name: 'noise 24-bit.wav', rate: 44100, channels: 2, float: false, bits: 24, seconds: 1.0, chain: 'BT' },
    { name: 'noise 8-bit.wav', rate: 11025, channels: 1, float: false, bits: 8, seconds: 1.0, chain: 'B' },
  ];
  for (const c of cases) {
    const bytes = noiseWav(c);
    writeFileSync(join(work, c.name), bytes);
    const renders = Number(await page.getAttribute('body', 'data-renders'));
    await page.setInputFiles('#file', { name: c.name, mimeType: 'audio/wav', buffer: bytes });
    await page.waitForFunction((n) => Number(document.body.dataset.renders) > n, renders);
    await page.selectOption('#chain', c.chain);
    if (c.chain.includes('T')) await enter('#T-p6-number', 150);  // HPF
    const { command, fromPage } = await renderBoth();
    assert.ok(command.includes(`-i '${c.name}'`), command);
    if (c.chain.includes('T')) assert.ok(command.includes('--set HPF=150Hz'), command);
    assert.equal(fromPage.format.rate, c.rate, c.name);
  }
});

test('a file that is not audio gets a message and leaves the input as it was', async () => {
  const before = await page.textContent('#input-info');
  const transfer = await page.evaluateHandle(() => {
    const t = new DataTransfer();
    t.items.add(new File(['these are notes, not sound\n'], 'notes.txt', { type: 'text/plain' }));
    return t;
  });
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
  await page.waitForSelector('#message:not([hidden])');
  assert.match(await page.textContent('#message'), /notes\.txt could not be read as audio/);
  assert.equal(await page.textContent('#input-info'), before);
});

// A mono 16-bit file at 8 kHz of 301 s: one second more than the page takes.
function longWav() {
  const rate = 8000, frames = 301 * rate;
  const bytes = Buffer.alloc(44 + 2 * frames);
  bytes.write('RIFF', 0, 'latin1'); bytes.writeUInt32LE(36 + 2 * frames, 4); bytes.write('WAVEfmt ', 8, 'latin1');
  bytes.writeUInt32LE(16, 16); bytes.writeUInt16LE(1, 20); bytes.writeUInt16LE(1, 22); bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(2 * rate, 28); bytes.writeUInt16LE(2, 32); bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36, 'latin1'); bytes.writeUInt32LE(2 * frames, 40);
  for (let i = 0; i < frames; i++) bytes.writeInt16LE(Math.round(8000 * Math.sin(i * 0.05)) * (i % rate < 400 ? 1 : 0), 44 + 2 * i);
  return bytes;
}

test('a file longer than the page takes is cut, and the page says so', async () => {
  const renders = Number(await page.getAttribute('body', 'data-renders'));
  await page.setInputFiles('#file', { name: 'long tone.wav', mimeType: 'audio/wav', buffer: longWav() });
  await page.waitForFunction((n) => Number(document.body.dataset.renders) > n, renders, { timeout: 60000 });
  assert.match(await page.textContent('#message'), /long tone\.wav: it is 301\.0 s long; only its first 300 s are used/);
  assert.match(await page.textContent('#input-info'), /300\.00 s at 8000 Hz/);
  assert.match(await page.inputValue('#command'), /-i 'long tone\.wav'/);
});

test('no console error and no request beyond the page', () => {
  assert.deepEqual(problems, []);
});
