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

let server, browser, page, origin, launchOptions;
const problems = [];
const work = mkdtempSync(join(tmpdir(), 'pelmot-web-'));

before(async () => {
  server = spawn('python3', [join(root, 'web/serve.py'), pageDir, '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  origin = await new Promise((done, fail) => {
    server.stdout.once('data', (chunk) => done(String(chunk).trim().replace(/\/$/, '')));
    server.once('exit', (code) => fail(new Error(`serve.py exited with ${code}`)));
  });
  launchOptions = {
    executablePath: process.env.PELMOT_CHROMIUM || onPath(['chromium', 'chromium-browser']),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
      '--js-flags=--expose-gc'],
  };
  browser = await chromium.launch(launchOptions);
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
// Without press, the render that the page starts by itself after a change counted from `renders`.
async function renderBoth(rewrite = (command) => command, where = page, { press = true, renders } = {}) {
  if (renders === undefined) renders = Number(await where.getAttribute('body', 'data-renders'));
  if (press) await where.click('#render');
  await where.waitForFunction((n) => Number(document.body.dataset.renders) > n, renders, { timeout: 60000 });
  // A render that finished just before the click counts too; the file is the click's once the
  // link is on again.
  await where.waitForSelector('#download:not([aria-disabled="true"])', { timeout: 60000 });
  const [download] = await Promise.all([where.waitForEvent('download'), where.click('#download')]);
  const pageWav = join(work, 'page.wav');
  await download.saveAs(pageWav);
  const command = await where.inputValue('#command');
  execFileSync('bash', ['-c', rewrite(command)], {
    cwd: work, stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, PATH: `${dirname(renderTool)}${delimiter}${process.env.PATH}` },
  });
  const pageBytes = readFileSync(pageWav);
  const fromPage = wavData(pageBytes);
  const fromTool = wavData(readFileSync(join(work, download.suggestedFilename())));
  assert.deepEqual(fromTool.format, fromPage.format);
  assert.equal(fromPage.data.length, fromTool.data.length, 'the same number of frames');
  assert.ok(fromPage.data.equals(fromTool.data), 'the same bits');
  return { command, fromPage, fromTool, pageBytes };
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

// An AIFF or AIFC file of the same noise bursts: big-endian integers, or AIFC's little-endian
// ('sowt') or float ('fl32') samples.
function noiseAiff({ rate, channels, bits = 16, seconds, compression = '' }) {
  const frames = Math.round(seconds * rate), width = compression === 'fl32' ? 4 : bits / 8;
  const dataBytes = frames * channels * width, aifc = compression !== '';
  const comm = aifc ? 24 : 18, head = 12 + (aifc ? 12 : 0) + 8 + comm + 16;
  const bytes = Buffer.alloc(head + dataBytes);
  let at = 0;
  const tag = (t) => { bytes.write(t, at, 'latin1'); at += 4; };
  const u32 = (v) => { bytes.writeUInt32BE(v, at); at += 4; };
  tag('FORM'); u32(bytes.length - 8); tag(aifc ? 'AIFC' : 'AIFF');
  if (aifc) { tag('FVER'); u32(4); u32(0xa2805140); }
  tag('COMM'); u32(comm);
  bytes.writeUInt16BE(channels, at); bytes.writeUInt32BE(frames, at + 2); bytes.writeUInt16BE(compression === 'fl32' ? 32 : bits, at + 6);
  const exponent = Math.floor(Math.log2(rate));
  bytes.writeUInt16BE(16383 + exponent, at + 8); bytes.writeUInt32BE(rate * 2 ** (31 - exponent), at + 10);
  at += 18;
  if (aifc) { tag(compression); bytes.writeUInt8(0, at); bytes.writeUInt8(0, at + 1); at += 2; }
  tag('SSND'); u32(8 + dataBytes); u32(0); u32(0);
  let seed = 4321;
  for (let i = 0; i < frames * channels; i++, at += width) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    const burst = Math.floor(i / channels) % Math.round(rate / 4) < rate / 40 ? 1 : 0;
    const v = (seed / 2147483648 * 2 - 1) * 0.7 * burst, top = 2 ** (bits - 1) - 1;
    if (compression === 'fl32') bytes.writeFloatBE(v, at);
    else if (compression === 'sowt') bytes.writeIntLE(Math.round(v * top), at, width);
    else bytes.writeIntBE(Math.round(v * top), at, width);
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

test('values typed with their unit go to the nearest step, as pelmot-render --set takes them', async () => {
  await page.selectOption('#chain', 'BT');
  const cases = [
    { box: '#T-p4-number', typed: '80%', value: '115', text: '79.7%' },        // FeedBack
    { box: '#T-p7-number', typed: '-6 dB', value: '900', text: '-6.0dB' },    // DryLevel
    { box: '#T-p5-number', typed: '4000 Hz', value: '4000', text: '4000Hz' }, // LPF
    { box: '#T-p1-number', typed: '350 ms', value: '350', text: '350 ms' },   // L:DelayLength, LengthUnit ms
  ];
  for (const c of cases) {
    await enter(c.box, c.typed);
    assert.equal(await page.inputValue(c.box), c.value, c.typed);
    assert.equal(await page.textContent(c.box.replace('-number', '-text')), c.text, c.typed);
  }
  assert.match(await page.textContent('#T-note'), /350 ms/);
  // A value the parser refuses is named, and the value stays.
  await enter('#T-p4-number', '900%');
  assert.equal(await page.inputValue('#T-p4-number'), '115');
  assert.match(await page.textContent('#T-note'), /900% lies beyond its range/);
  // The page's render equals pelmot-render given the typed text itself.
  await renderBoth((command) => {
    assert.ok(command.includes('--set FeedBack=79.7%'), command);
    return command.replace('--set FeedBack=79.7%', '--set FeedBack=80%');
  });
});

test('sliders: frequencies and lengths on scales a mouse can use, and their value texts for screen readers', async () => {
  assert.equal(await page.getAttribute('#T-p5', 'aria-valuetext'), '4000Hz');
  assert.equal(await page.getAttribute('#B-p0', 'aria-valuetext'), await page.textContent('#B-p0-text'));
  // The first 16 ticks of a length take a quarter of its slider, and the arrow keys step through
  // them one by one.
  const sixteen = await page.$eval('#T-p2', (e) => e.scale.findIndex((v) => v >= 16) / e.scale.length);
  assert.ok(sixteen > 0.2 && sixteen < 0.3, `16 ticks at ${sixteen} of the slider`);
  await page.selectOption('#T-p3', { label: 'tick' });
  await enter('#T-p2-number', 1);
  await page.focus('#T-p2');
  for (let i = 0; i < 15; i++) await page.keyboard.press('ArrowRight');
  assert.equal(await page.inputValue('#T-p2-number'), '16');
  assert.equal(await page.getAttribute('#T-p2', 'aria-valuetext'), '16 tick');
  // A frequency slider halfway along lies at the geometric middle of its range.
  const [min, max] = await page.$eval('#T-p5', (e) => [e.scale[1], e.scale.at(-1)]);
  await page.$eval('#T-p5', (e) => { e.value = String(Math.round(Number(e.max) / 2)); e.dispatchEvent(new Event('input')); });
  const middle = Number(await page.inputValue('#T-p5-number'));
  assert.ok(Math.abs(Math.log2(middle / Math.sqrt(min * max))) < 1, `${middle} between ${min} and ${max}`);
  await enter('#T-p5-number', '4000 Hz');
  await page.selectOption('#T-p3', { label: 'ms' });
  await enter('#T-p2-number', 525);
});

test('a preset from the menu renders as pelmot-render --preset', async () => {
  await page.selectOption('#T-preset', 'Dub Echo');
  await page.selectOption('#B-preset', 'Hard Fuzz');
  const { command } = await renderBoth();
  // Nothing but the preset for either machine (the attribute set earlier stays).
  assert.match(command, /--machine Brumex --preset 'Hard Fuzz' --machine Tarvel --preset 'Dub Echo' --set 'Sweep\(numsamples\)=32'$/);
  // On top of a preset, only what differs from it.
  await enter('#T-p4-number', '50%');
  assert.equal(await page.inputValue('#T-preset'), 'custom');
  const changed = await renderBoth();
  assert.match(changed.command, /--preset 'Dub Echo' --set FeedBack=50\.0% --set 'Sweep\(numsamples\)=32'$/);
  await page.selectOption('#T-preset', 'Defaults');
  assert.equal(await page.inputValue('#T-p4-number'), '96');
  assert.doesNotMatch(await page.inputValue('#command'), /Dub Echo/);
});

test('a preset brings its ticks per beat as pelmot-render --preset does, until a person sets them', async () => {
  const context = await browser.newContext({ acceptDownloads: true });
  const fresh = await context.newPage();
  fresh.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await fresh.goto(`${origin}/`);
  await fresh.waitForSelector('body[data-ready="true"][data-renders]', { state: 'attached', timeout: 30000 });
  const withoutTpb = (command) => command.replace(/ --tpb \d+/, '');
  for (const name of ['Dub Echo', 'Wide Quarter', 'Slapback']) {
    await fresh.selectOption('#T-preset', name);
    // pelmot-render left to take the preset's own ticks per beat gives the page's bits.
    const { command } = await renderBoth(withoutTpb, fresh);
    assert.match(command, new RegExp(`--tpb ${await fresh.inputValue('#tpb')} .*--preset '?${name}'?$`), command);
  }
  await fresh.fill('#tpb', '3');
  await fresh.press('#tpb', 'Tab');
  await fresh.selectOption('#T-preset', 'Dub Echo');
  assert.equal(await fresh.inputValue('#tpb'), '3');
  const { command } = await renderBoth(undefined, fresh);
  assert.match(command, /--tpb 3 /);
  await context.close();
});

test('bypass: a machine bypassed is left out, the whole chain bypassed gives the input', async () => {
  await page.selectOption('#B-preset', 'Defaults');
  await enter('#T-p4-number', 104);
  await page.check('#T-bypass');
  const one = await renderBoth();
  assert.ok(!one.command.includes('Tarvel') && one.command.includes('--machine Brumex'), one.command);
  // The live path runs the bypassed machine beside and passes its input on: the same bits.
  let live = await page.evaluate(() => window.pelmotPage.compareWorklet(2048));
  assert.equal(live.differences, 0, JSON.stringify(live));
  await page.uncheck('#T-bypass');
  await page.check('#bypass-all');
  const none = await renderBoth();
  assert.doesNotMatch(none.command, /--machine/);
  assert.equal(none.fromPage.data.length, 4 * 44100 * 8, 'the input, without a tail');
  live = await page.evaluate(() => window.pelmotPage.compareWorklet(2048));
  assert.equal(live.differences, 0, JSON.stringify(live));
  await page.uncheck('#bypass-all');
});

test('16- and 24-bit downloads equal pelmot-render\'s, with a warning when the output passes full scale', async () => {
  await enter('#T-p7-number', '+12 dB');  // DryLevel: the demo's loudest notes pass full scale
  for (const format of ['24', '16']) {
    await page.selectOption('#format', format);
    const { command, fromPage } = await renderBoth();
    assert.ok(command.includes(`--format ${format}`), command);
    assert.deepEqual(fromPage.format, { tag: 1, channels: 2, rate: 44100, bits: Number(format) });
  }
  assert.match(await page.textContent('#clip'), /passes full scale by [0-9.]+ dB/);
  assert.equal(await page.isVisible('#clip'), true);
  await enter('#T-p7-number', '0 dB');
  await page.selectOption('#format', 'float');
  await page.waitForFunction(() => document.getElementById('clip').hidden);
});

test('a format chosen just after a change downloads the changed sound, not the one before it', async () => {
  const renders = Number(await page.getAttribute('body', 'data-renders'));
  await enter('#T-p7-number', '-6 dB');
  await page.selectOption('#format', '24');
  const { fromPage } = await renderBoth(undefined, page, { press: false, renders });
  assert.deepEqual(fromPage.format, { tag: 1, channels: 2, rate: 44100, bits: 24 });
  await enter('#T-p7-number', '0 dB');
  await page.selectOption('#format', 'float');
  await renderBoth();
});

test('a link opens the same sound: every value, and the same bits', async () => {
  await page.selectOption('#T-preset', 'Slapback');
  await enter('#B-p1-number', 16000);
  await page.check('#B-bypass');
  const first = await renderBoth();
  await page.waitForFunction(() => location.hash.includes('Drive:16000') && location.hash.includes('bypass=B'));
  const link = page.url();
  assert.match(link, /#.*chain=BT/);
  const other = await (await browser.newContext({ acceptDownloads: true })).newPage();
  other.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await other.goto(link);
  await other.waitForSelector('body[data-ready="true"][data-renders]', { state: 'attached', timeout: 30000 });
  const controls = (where) => where.$$eval('#machines input, #machines select, #chain, #bpm, #tpb, #tail, #format, #loop, #bypass-all',
    (all) => all.map((e) => `${e.id}=${e.type === 'checkbox' ? e.checked : e.value}`));
  assert.deepEqual(await controls(other), await controls(page));
  assert.equal(await other.inputValue('#command'), first.command);
  const again = await renderBoth(undefined, other);
  assert.ok(again.pageBytes.equals(first.pageBytes), 'the same file');
  await other.context().close();
  await page.uncheck('#B-bypass');
});

test('the transport: one Play toggle at the top that keeps the focus, Space, and a quick double Play', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const fresh = await context.newPage();
  const errors = [];
  fresh.on('pageerror', (e) => errors.push(e.message));
  await fresh.goto(`${origin}/`);
  await fresh.waitForSelector('body[data-ready="true"][data-renders]', { state: 'attached', timeout: 30000 });
  // The first Tab stop, within the first screen.
  await fresh.keyboard.press('Tab');
  assert.equal(await fresh.evaluate(() => document.activeElement.id), 'play');
  const bottom = await fresh.$eval('#play', (e) => e.getBoundingClientRect().bottom);
  assert.ok(bottom < 400, `Play ends ${bottom} px down`);
  // Three clicks at once: play, stop, play, before the context has its processor.
  await fresh.evaluate(() => { for (let i = 0; i < 3; i++) document.getElementById('play').click(); });
  await fresh.waitForFunction(() => window.pelmotPage.playPosition() > 2048);
  assert.equal(await fresh.$eval('#message', (m) => (m.hidden ? '' : m.textContent)), '');
  assert.deepEqual(errors, []);
  await fresh.click('#play');
  await fresh.focus('#play');
  await fresh.keyboard.press('Enter');
  assert.equal(await fresh.getAttribute('#play', 'aria-pressed'), 'true');
  assert.equal(await fresh.evaluate(() => document.activeElement.id), 'play');
  await fresh.keyboard.press('Enter');
  assert.equal(await fresh.getAttribute('#play', 'aria-pressed'), 'false');
  // Space plays from a slider, and types in a text box.
  await fresh.focus('#T-p5');
  await fresh.keyboard.press(' ');
  assert.equal(await fresh.getAttribute('#play', 'aria-pressed'), 'true');
  await fresh.keyboard.press(' ');
  assert.equal(await fresh.getAttribute('#play', 'aria-pressed'), 'false');
  await fresh.focus('#T-p5-number');
  await fresh.keyboard.press(' ');
  assert.equal(await fresh.getAttribute('#play', 'aria-pressed'), 'false');
  // A tempo that is none goes back to the last one.
  await fresh.fill('#bpm', '96');
  await fresh.press('#bpm', 'Tab');
  await fresh.fill('#bpm', '0');
  await fresh.press('#bpm', 'Tab');
  assert.equal(await fresh.inputValue('#bpm'), '96');
  // A new order while it plays goes on from where the input was.
  await fresh.check('#loop');
  await fresh.click('#play');
  await fresh.waitForFunction(() => window.pelmotPage.playPosition() > 44100);
  const before = await fresh.evaluate(() => window.pelmotPage.playPosition());
  await fresh.selectOption('#chain', 'TB');
  await fresh.waitForTimeout(300);
  const after = await fresh.evaluate(() => window.pelmotPage.playPosition());
  assert.ok(after > before, `position ${before} then ${after}`);
  assert.match(await fresh.textContent('#play'), /Stop/);
  await fresh.click('#play');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the page plays live without an error', async () => {
  await page.check('#loop');
  await page.click('#play');
  await page.waitForFunction(() => /^Playing/.test(document.getElementById('play-state').textContent));
  await page.waitForFunction(() => window.pelmotPage.playPosition() > 4096);
  const shown = await page.$eval('#message', (m) => (m.hidden ? '' : m.textContent));
  assert.equal(shown, '');
  await page.click('#T-command0');        // Reset, while it plays
  assert.equal(await page.textContent('#message'), 'Tarvel: Reset');
  await page.click('#play');  // the same button stops
});

// Every process and its parent.
function parentsOfAll() {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'latin1');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  return parents;
}

// A process and all that descend from it.
function processTree(root) {
  const parents = parentsOfAll(), tree = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents) if (!tree.has(pid) && tree.has(parent)) { tree.add(pid); grew = true; }
  }
  return [...tree];
}

// CPU time (s) of every process of a browser, and the resident memory (bytes) of its renderers,
// where the pages and their audio worklets live.
function usage(root) {
  let seconds = 0, bytes = 0;
  for (const pid of processTree(root)) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ');
      seconds += (Number(fields[11]) + Number(fields[12])) / 100;  // utime and stime in clock ticks
      if (readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes('--type=renderer'))
        bytes += Number(readFileSync(`/proc/${pid}/statm`, 'latin1').split(' ')[1]) * 4096;
    } catch { /* gone */ }
  }
  return { seconds, bytes };
}

// Share of one core the browser used over a few seconds of a page at rest, after a collection.
async function restingCost(where, root) {
  await where.evaluate(() => window.gc());
  await where.waitForTimeout(1000);
  const from = usage(root), started = Date.now();
  await where.waitForTimeout(3000);
  const to = usage(root);
  return { core: (to.seconds - from.seconds) / ((Date.now() - started) / 1000), bytes: to.bytes };
}

test('Stop ends the player: after 20 Play/Stop cycles no processor runs and the page costs what it did before', async () => {
  // A browser of its own, so that its processes are this page's alone.
  const others = new Set([...parentsOfAll()].filter(([, parent]) => parent === process.pid).map(([pid]) => pid));
  const solo = await chromium.launch(launchOptions);
  const root = [...parentsOfAll()].find(([pid, parent]) => parent === process.pid && !others.has(pid))[0];
  const context = await solo.newContext({ viewport: { width: 1280, height: 800 } });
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
  const before = await restingCost(fresh, root);
  let playing = 0;
  for (let cycle = 0; cycle < 20; cycle++) {
    await fresh.click('#play');
    await fresh.waitForFunction(() => window.pelmotPage.playPosition() > 2048);
    if (cycle === 0) playing = await load();
    await fresh.click('#play');
  }
  assert.equal(created, 20, 'one processor a Play');
  // Each Stop ended its processor: the 20 cost the audio thread less than one chain playing.
  const stopped = await load();
  assert.ok(stopped < playing, `render load ${stopped} after 20 cycles against ${playing} while one chain played`);
  // With nothing to play the context closes.
  for (let tries = 0; open.size > 0 && tries < 40; tries++) await fresh.waitForTimeout(250);
  assert.equal(open.size, 0, 'the audio context closed once nothing played');
  const after = await restingCost(fresh, root);
  const report = `before ${(100 * before.core).toFixed(1)}% of a core and ${(before.bytes / 2 ** 20).toFixed(0)} MB, ` +
    `after ${(100 * after.core).toFixed(1)}% and ${(after.bytes / 2 ** 20).toFixed(0)} MB`;
  console.log(`# resting cost: ${report}`);
  assert.ok(after.core - before.core < 0.02, report);
  assert.ok(after.bytes - before.bytes < 20 * 2 ** 20, report);
  await solo.close();
});

test('a picked WAV, AIFF or FLAC file renders as pelmot-render renders the file itself', async () => {
  const cases = [
    { name: 'noise 16-bit.wav', rate: 48000, channels: 2, float: false, seconds: 1.5, chain: 'TB' },
    { name: 'noise float mono.wav', rate: 22050, channels: 1, float: true, seconds: 1.0, chain: 'T' },
    { name: 'noise 24-bit.wav', rate: 44100, channels: 2, float: false, bits: 24, seconds: 1.0, chain: 'BT' },
    { name: 'noise 8-bit.wav', rate: 11025, channels: 1, float: false, bits: 8, seconds: 1.0, chain: 'B' },
    { name: 'noise 16-bit.aiff', aiff: true, rate: 44100, channels: 2, seconds: 1.0, chain: 'TB' },
    { name: 'noise 24-bit mono.aif', aiff: true, rate: 32000, channels: 1, bits: 24, seconds: 1.0, chain: 'T' },
    { name: 'noise sowt.aifc', aiff: true, rate: 22050, channels: 2, compression: 'sowt', seconds: 1.0, chain: 'BT' },
    { name: 'noise float.aifc', aiff: true, rate: 48000, channels: 1, compression: 'fl32', seconds: 1.0, chain: 'T' },
    { name: 'noise 16-bit.flac', flac: true, rate: 44100, channels: 2, float: false, seconds: 1.0, chain: 'BT' },
  ];
  for (const c of cases) {
    let bytes = c.aiff ? noiseAiff(c) : noiseWav(c);
    writeFileSync(join(work, c.name), bytes);
    if (c.flac) {
      // pelmot-render with no machine writes its input again, here as FLAC.
      writeFileSync(join(work, 'flac source.wav'), bytes);
      execFileSync(renderTool, ['-i', join(work, 'flac source.wav'), '-o', join(work, c.name), '--format', '16'], { stdio: 'ignore' });
      bytes = readFileSync(join(work, c.name));
    }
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

test('a WAV or FLAC file longer than the page takes is cut, and the page says so', async () => {
  const wav = join(work, 'long tone.wav'), flac = join(work, 'long tone.flac');
  writeFileSync(wav, longWav());
  execFileSync(renderTool, ['-i', wav, '-o', flac, '--format', '16'], { stdio: 'ignore' });
  for (const file of [wav, flac]) {
    const renders = Number(await page.getAttribute('body', 'data-renders'));
    await page.setInputFiles('#file', file);
    await page.waitForFunction((n) => Number(document.body.dataset.renders) > n, renders, { timeout: 60000 });
    const name = file.slice(work.length + 1).replace('.', '\\.');
    assert.match(await page.textContent('#message'), new RegExp(`${name}: it is 301\\.0 s long; only its first 300 s are used`));
    assert.match(await page.textContent('#input-info'), /300\.00 s at 8000 Hz/);
    assert.match(await page.inputValue('#command'), new RegExp(`-i '${name}'`));
  }
});

// Ten minutes of stereo 16-bit sound at 44.1 kHz, 101 MB: a tone that steps up every second.
function tenMinutes(path) {
  const rate = 44100, frames = 600 * rate, dataBytes = 4 * frames;
  const bytes = Buffer.alloc(44 + dataBytes);
  bytes.write('RIFF', 0, 'latin1'); bytes.writeUInt32LE(36 + dataBytes, 4); bytes.write('WAVEfmt ', 8, 'latin1');
  bytes.writeUInt32LE(16, 16); bytes.writeUInt16LE(1, 20); bytes.writeUInt16LE(2, 22); bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(4 * rate, 28); bytes.writeUInt16LE(4, 32); bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36, 'latin1'); bytes.writeUInt32LE(dataBytes, 40);
  const samples = new Int16Array(bytes.buffer, bytes.byteOffset + 44, 2 * frames);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(6000 * Math.sin(i * 0.01 * (1 + (Math.floor(i / rate) % 12) / 12)));
    samples[2 * i] = v;
    samples[2 * i + 1] = -v;
  }
  writeFileSync(path, bytes);
}

test('a 101 MB file plays its first 300 s, and its render shows progress while the page answers', async () => {
  const path = join(work, 'ten minutes.wav');
  tenMinutes(path);
  const renders = Number(await page.getAttribute('body', 'data-renders'));
  await page.setInputFiles('#file', path);
  await page.waitForFunction((n) => Number(document.body.dataset.renders) > n, renders, { timeout: 120000 });
  rmSync(path);
  assert.match(await page.textContent('#message'), /ten minutes\.wav: it is 600\.0 s long; only its first 300 s are used/);
  assert.match(await page.textContent('#input-info'), /300\.00 s at 44100 Hz/);
  await page.click('#play');
  await page.waitForFunction(() => window.pelmotPage.playPosition() > 44100, undefined, { timeout: 30000 });
  await page.click('#play');
  // A render of the 300 s: the progress bar moves, and a timer on the page's thread keeps its pace.
  await page.evaluate(() => {
    const watch = window.watch = { gap: 0, progress: 0, partway: false };
    let last = performance.now();
    watch.timer = setInterval(() => {
      const now = performance.now(), bar = document.getElementById('render-progress');
      watch.gap = Math.max(watch.gap, now - last);
      last = now;
      if (!bar.hidden && bar.max > 0) {
        watch.progress = Math.max(watch.progress, bar.value / bar.max);
        watch.partway = watch.partway || (bar.value > 0 && bar.value < bar.max);
      }
    }, 10);
  });
  const again = Number(await page.getAttribute('body', 'data-renders'));
  await page.click('#render');
  await page.waitForFunction((n) => Number(document.body.dataset.renders) > n, again, { timeout: 120000 });
  const watch = await page.evaluate(() => { clearInterval(window.watch.timer); return window.watch; });
  console.log(`# 300 s render: largest timer gap ${watch.gap.toFixed(0)} ms, progress seen up to ${(100 * watch.progress).toFixed(0)}%`);
  assert.ok(watch.partway, `the bar was never seen part of the way (at most ${watch.progress})`);
  assert.ok(watch.gap < 100, `the page's thread stood still for ${watch.gap} ms`);
  await page.click('#use-demo');
});

// Whatever axe-core finds wrong in the page as it is.
async function accessibilityViolations(where) {
  await where.addScriptTag({ path: join(root, 'web/node_modules/axe-core/axe.min.js') });
  const violations = await where.evaluate(async () => (await window.axe.run(document)).violations);
  return violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

test('at 1280x800 and 360x740, idle and playing, axe-core finds nothing wrong; screenshots', async () => {
  const link = page.url();
  for (const [width, height] of [[1280, 800], [360, 740]]) {
    const context = await browser.newContext({ viewport: { width, height } });
    const shown = await context.newPage();
    shown.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await shown.goto(link);
    await shown.waitForSelector('body[data-ready="true"][data-renders]', { state: 'attached', timeout: 30000 });
    assert.deepEqual(await accessibilityViolations(shown), [], `idle at ${width} px`);
    await shown.check('#loop');
    await shown.click('#play');
    await shown.waitForFunction(() => window.pelmotPage.playPosition() > 8192);
    await shown.waitForTimeout(1500);  // a second and a half of spectrogram for the picture
    assert.deepEqual(await accessibilityViolations(shown), [], `playing at ${width} px`);
    await shown.screenshot({ path: join(root, `build/web/screenshot-${width}x${height}.png`) });
    if (width === 1280) await shown.screenshot({ path: screenshot, fullPage: true });
    await shown.click('#play');
    await context.close();
  }
});

test('no console error and no request beyond the page', () => {
  assert.deepEqual(problems, []);
});
