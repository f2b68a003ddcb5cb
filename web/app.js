// The page: the input, the controls made from the machines' records, live play through the audio
// worklet, the offline render with its WAV file and its pelmot-render command line, and the
// pictures. Everything it loads comes from its own folder.
import createPelmot from './pelmot.mjs';
import { encodeFloatWav, integerSamples, sniffAudio } from './wav.js';

const FULL_SCALE = 32767;          // the machines' 1.0
const BLOCK_FRAMES = 256;          // pelmot-render's default --block
const MAX_INPUT_SECONDS = 300;     // longer inputs are cut here: the input and its render live in memory
const AUTO_RENDER_SECONDS = 60;    // longer inputs render on request only
const MAX_FILE_BYTES = 100 * 2 ** 20;
const MAX_COMPRESSED_BYTES = 16 * 2 ** 20;  // a compressed file decodes to many times its size
const CHAINS = { BT: 'Brumex, then Tarvel', TB: 'Tarvel, then Brumex', B: 'Brumex alone', T: 'Tarvel alone' };

const $ = (id) => document.getElementById(id);
const state = {
  wasm: null, module: null, kinds: {}, values: {}, chain: 'BT', input: null, render: null,
  player: null, context: null, renderTimer: 0, inputs: 0,
  sent: new WeakMap(),  // the input each audio context's worklet holds
};
const IDLE_CLOSE_MS = 3000;  // a context with nothing to play closes, so a stopped page costs nothing

function showMessage(text, kind = 'error') {
  const box = $('message');
  box.textContent = text;
  box.className = kind;
  box.hidden = !text;
}

// ---- the module ------------------------------------------------------------------------------

async function loadModule() {
  const response = await fetch('pelmot.wasm');
  if (!response.ok) throw new Error(`pelmot.wasm: ${response.status} ${response.statusText}`);
  state.module = await WebAssembly.compile(await response.arrayBuffer());
  state.wasm = await createPelmot({
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(state.module, imports).then((instance) => receive(instance, state.module));
      return {};
    },
  });
}

function withString(text, use) {
  const w = state.wasm;
  const at = w._malloc(text.length * 4 + 1);
  w.stringToUTF8(text, at, text.length * 4 + 1);
  try { return use(at); } finally { w._free(at); }
}

function withValues(values, use) {
  const w = state.wasm;
  const at = w._malloc(Math.max(values.length, 1) * 4);
  w.HEAP32.set(values, at >> 2);
  try { return use(at); } finally { w._free(at); }
}

const letterCode = (kind) => kind.charCodeAt(0);
const formatValue = (kind, index, value) =>
  state.wasm.UTF8ToString(state.wasm._pelmot_format_value(letterCode(kind), index, value));
const settingText = (kind, index, value) =>
  state.wasm.UTF8ToString(state.wasm._pelmot_setting_text(letterCode(kind), index, value));

// ---- the machines' values ---------------------------------------------------------------------

// Parameters in record order, then attributes: the order the module takes them in.
function chainValues(letters) {
  const all = [];
  for (const kind of letters) all.push(...state.values[kind].parameters, ...state.values[kind].attributes);
  return Int32Array.from(all);
}

function defaults(kind) {
  const d = state.kinds[kind];
  return { parameters: d.parameters.map((p) => p.default), attributes: d.attributes.map((a) => a.default) };
}

function tempo() {
  const bpm = Number($('bpm').value), ticksPerBeat = Number($('tpb').value);
  return {
    bpm: Number.isFinite(bpm) && bpm > 0 ? bpm : 125,
    ticksPerBeat: Number.isInteger(ticksPerBeat) && ticksPerBeat >= 1 ? ticksPerBeat : 4,
  };
}

function tailSeconds() {
  const tail = Number($('tail').value);
  return Number.isFinite(tail) && tail >= 0 ? Math.min(tail, 120) : 30;
}

// ---- controls ---------------------------------------------------------------------------------

function valueShown(kind, index, value) {
  const text = formatValue(kind, index, value);
  if (text) return text;
  // The lengths have no text of their own: their unit is the LengthUnit parameter's.
  const unit = state.kinds[kind].parameters.findIndex((p) => p.name === 'LengthUnit');
  if (unit >= 0 && /DelayLength/.test(state.kinds[kind].parameters[index].name))
    return `${value} ${formatValue(kind, unit, state.values[kind].parameters[unit])}`;
  return String(value);
}

function refreshTexts(kind) {
  state.kinds[kind].parameters.forEach((p, i) => {
    const out = $(`${kind}-p${i}-text`);
    if (out) out.textContent = valueShown(kind, i, state.values[kind].parameters[i]);
  });
}

function setParameter(kind, index, value) {
  const p = state.kinds[kind].parameters[index];
  value = Math.min(p.max, Math.max(p.min, Math.round(value)));
  state.values[kind].parameters[index] = value;
  for (const id of [`${kind}-p${index}`, `${kind}-p${index}-number`]) {
    const control = $(id);
    if (control && Number(control.value) !== value) control.value = String(value);
  }
  refreshTexts(kind);
  forEachSlot(kind, (slot) => state.player?.port.postMessage({ type: 'parameter', slot, index, value }));
  settingsChanged();
}

function setAttribute(kind, index, value) {
  const a = state.kinds[kind].attributes[index];
  value = Math.min(a.max, Math.max(a.min, Math.round(value)));
  state.values[kind].attributes[index] = value;
  const control = $(`${kind}-a${index}`);
  if (control && Number(control.value) !== value) control.value = String(value);
  forEachSlot(kind, (slot) => state.player?.port.postMessage({ type: 'attribute', slot, index, value }));
  settingsChanged();
}

function forEachSlot(kind, use) {
  [...state.chain].forEach((letter, slot) => { if (letter === kind) use(slot); });
}

function element(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') e.className = value;
    else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'for') e.setAttribute(key, value);
    else e[key] = value;
  }
  for (const child of children) e.append(child);
  return e;
}

function machinePanel(kind) {
  const d = state.kinds[kind];
  const values = state.values[kind];
  const panel = element('fieldset', { class: 'machine', id: `${kind}-panel` }, element('legend', {}, d.fullName));
  d.parameters.forEach((p, i) => {
    const id = `${kind}-p${i}`;
    const row = element('div', { class: 'control' });
    row.append(element('label', { for: id }, p.name));
    if (p.valueTexts) {
      const select = element('select', { id });
      for (const [value, text] of Object.entries(p.valueTexts)) select.append(element('option', { value }, text));
      select.value = String(values.parameters[i]);
      select.addEventListener('change', () => setParameter(kind, i, Number(select.value)));
      row.append(select);  // its options are the value texts
    } else {
      const range = element('input', { id, type: 'range', min: p.min, max: p.max, step: 1, value: values.parameters[i] });
      const number = element('input', {
        id: `${id}-number`, type: 'number', min: p.min, max: p.max, step: 1, value: values.parameters[i],
        'aria-label': `${p.name}, value`, class: 'number',
      });
      range.addEventListener('input', () => setParameter(kind, i, Number(range.value)));
      number.addEventListener('change', () => {
        if (number.value.trim() !== '' && Number.isFinite(Number(number.value))) setParameter(kind, i, Number(number.value));
        else number.value = String(state.values[kind].parameters[i]);
      });
      row.append(range, number, element('output', { id: `${id}-text`, for: `${id} ${id}-number`, class: 'text' }));
    }
    row.title = `${p.min}..${p.max}, default ${p.default}${p.defaultText ? ` (${p.defaultText})` : ''}`;
    panel.append(row);
  });
  d.attributes.forEach((a, i) => {
    const id = `${kind}-a${i}`;
    const number = element('input', { id, type: 'number', min: a.min, max: a.max, step: 1, value: values.attributes[i], class: 'number' });
    number.addEventListener('change', () => {
      if (number.value.trim() !== '' && Number.isFinite(Number(number.value))) setAttribute(kind, i, Number(number.value));
      else number.value = String(state.values[kind].attributes[i]);
    });
    panel.append(element('div', { class: 'control' }, element('label', { for: id }, `${a.name} (attribute)`), number,
      element('output', { class: 'text' }, `${a.min}..${a.max}`)));
  });
  const buttons = element('div', { class: 'buttons' });
  d.commands.forEach((name, index) => {
    if (name.endsWith('...')) return;  // commands that only show a text
    const button = element('button', { type: 'button', id: `${kind}-command${index}` }, name);
    button.addEventListener('click', () => {
      forEachSlot(kind, (slot) => state.player?.port.postMessage({ type: 'command', slot, index }));
      showMessage(state.player ? `${d.shortName}: ${name}` : `${d.shortName}: ${name} acts on the playing chain; nothing is playing.`, 'info');
    });
    buttons.append(button);
  });
  const reset = element('button', { type: 'button', id: `${kind}-defaults` }, 'Defaults');
  reset.addEventListener('click', () => {
    const fresh = defaults(kind);
    fresh.parameters.forEach((v, i) => setParameter(kind, i, v));
    fresh.attributes.forEach((v, i) => setAttribute(kind, i, v));
  });
  buttons.append(reset);
  panel.append(buttons);
  return panel;
}

function buildPanels() {
  const holder = $('machines');
  holder.replaceChildren(...[...state.chain].map(machinePanel));
  for (const kind of state.chain) refreshTexts(kind);
}

function updateTickLength() {
  const rate = state.input ? state.input.samplesPerSecond : 44100;
  const { bpm, ticksPerBeat } = tempo();
  const length = Math.max(1, Math.floor((rate * 60) / (bpm * ticksPerBeat)));
  $('tick-length').textContent = `${length} samples per tick at ${rate} Hz`;
}

// ---- input --------------------------------------------------------------------------------------

function useDemo() {
  const w = state.wasm;
  const frames = w._pelmot_input_demo();
  const at = w._pelmot_input_data() >> 2;
  state.input = {
    id: ++state.inputs, name: 'the demo', file: null, samplesPerSecond: w._pelmot_input_rate(),
    stereo: w.HEAPF32.slice(at, at + 2 * frames), note: '',
  };
  inputChanged();
}

async function useFile(file) {
  if (!file) return;
  stopPlaying();
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const sniffed = sniffAudio(bytes);
    const limit = sniffed ? MAX_FILE_BYTES : MAX_COMPRESSED_BYTES;
    if (bytes.length > limit) {
      showMessage(`${file.name} is ${(bytes.length / 2 ** 20).toFixed(1)} MB: the page takes ${sniffed ? 'WAV, AIFF or FLAC files' : 'compressed files'} of at most ${limit / 2 ** 20} MB. Nothing was changed.`);
      return;
    }
    if (bytes.length === 0) { showMessage(`${file.name} is empty. Nothing was changed.`); return; }
    // Decoding at the file's own rate keeps its samples as they are; other files come at 48 kHz.
    const rate = sniffed && sniffed.samplesPerSecond >= 3000 && sniffed.samplesPerSecond <= 768000 ? sniffed.samplesPerSecond : 48000;
    let audio;
    try {
      audio = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes.buffer.slice(0));
    } catch (e) {
      showMessage(`${file.name} could not be read as audio (${e.name || 'error'}). Choose a WAV, FLAC, Ogg, MP3 or other audio file this browser decodes. The input was not changed.`);
      return;
    }
    if (audio.numberOfChannels > 2) {
      showMessage(`${file.name} has ${audio.numberOfChannels} channels; the machines take mono or stereo. The input was not changed.`);
      return;
    }
    if (audio.length === 0) { showMessage(`${file.name} holds no samples. The input was not changed.`); return; }
    const maxFrames = MAX_INPUT_SECONDS * audio.sampleRate;
    const frames = Math.min(audio.length, maxFrames);
    // As pelmot-render reads files: float samples with 1.0 as full scale, integer samples as
    // whole steps; a file of unknown kind as if 1.0 were 32768 steps.
    const left = audio.getChannelData(0), right = audio.getChannelData(audio.numberOfChannels - 1);
    const convert = !sniffed ? (x) => x * 32768
      : sniffed.integer ? integerSamples([left, right], sniffed.bits) : (x) => x * FULL_SCALE;
    const stereo = new Float32Array(2 * frames);
    for (let i = 0; i < frames; i++) {
      stereo[2 * i] = convert(left[i]);
      stereo[2 * i + 1] = convert(right[i]);
    }
    const notes = [];
    if (audio.length > maxFrames)
      notes.push(`it is ${(audio.length / audio.sampleRate).toFixed(1)} s long; only its first ${MAX_INPUT_SECONDS} s are used`);
    if (!sniffed) notes.push(`the browser decoded it at ${rate} Hz, so pelmot-render's result from the file itself may differ`);
    state.input = { id: ++state.inputs, name: file.name, file: file.name, samplesPerSecond: audio.sampleRate, stereo, note: notes.join('; ') };
    const w = state.wasm;
    const at = w._pelmot_input_buffer(frames, audio.sampleRate) >> 2;
    w.HEAPF32.set(stereo, at);
    if (notes.length) showMessage(`${file.name}: ${notes.join('; ')}.`, 'warning');
    else showMessage('');
    inputChanged(true);
  } catch (e) {
    showMessage(`${file.name} could not be used: ${e.message || e}. The input was not changed.`);
  }
}

function inputChanged(keepMessage = false) {
  const input = state.input;
  const seconds = input.stereo.length / 2 / input.samplesPerSecond;
  $('input-info').textContent = `Input: ${input.name}, ${seconds.toFixed(2)} s at ${input.samplesPerSecond} Hz${input.note ? ` (${input.note})` : ''}.`;
  if (!keepMessage) showMessage('');
  drawWave($('input-wave'), input.stereo, 'input');
  updateTickLength();
  renderNow();
}

// ---- offline render -------------------------------------------------------------------------

function settingsChanged() {
  updateCommand();
  clearTimeout(state.renderTimer);
  if (!state.input) return;
  // A long input takes a while to render, so it waits for the button.
  if (state.input.stereo.length / 2 / state.input.samplesPerSecond <= AUTO_RENDER_SECONDS) {
    state.renderTimer = setTimeout(renderNow, 400);
  } else {
    $('render-info').textContent = 'The settings changed: press "Render again" for the output, its WAV file and its waveform.';
    const link = $('download');
    link.setAttribute('aria-disabled', 'true');
    link.classList.add('disabled');
    state.render = null;
  }
}

function renderNow() {
  clearTimeout(state.renderTimer);
  if (!state.input) return;
  const w = state.wasm;
  const { bpm, ticksPerBeat } = tempo();
  const tail = tailSeconds();
  const started = performance.now();
  const frames = withString(state.chain, (letters) =>
    withValues(chainValues(state.chain), (values) => w._pelmot_render(letters, bpm, ticksPerBeat, BLOCK_FRAMES, tail, values)));
  const at = w._pelmot_rendered() >> 2;
  const heap = w.HEAPF32;
  const stereo = new Float32Array(2 * frames);
  for (let i = 0; i < stereo.length; i++) stereo[i] = heap[at + i] / FULL_SCALE;
  const tailFrames = w._pelmot_render_tail();
  w._pelmot_render_free();
  const took = performance.now() - started;
  const rate = state.input.samplesPerSecond;
  state.render = { stereo, samplesPerSecond: rate, chain: state.chain, bpm, ticksPerBeat, tail };
  let peak = 0;
  for (let i = 0; i < stereo.length; i++) peak = Math.max(peak, Math.abs(stereo[i]));
  $('render-info').textContent = `Rendered ${(frames / rate).toFixed(2)} s (${((frames - tailFrames) / rate).toFixed(2)} s of input, ` +
    `${(tailFrames / rate).toFixed(2)} s of tail${tailFrames >= Math.round(tail * rate) && tail > 0 ? ', cut at the limit' : ''}), ` +
    `peak ${peak > 0 ? (20 * Math.log10(peak)).toFixed(1) : '-inf'} dBFS, in ${took.toFixed(0)} ms.`;
  drawWave($('output-wave'), stereo, 'output');
  document.body.dataset.renders = String(Number(document.body.dataset.renders || 0) + 1);
  const link = $('download');
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([encodeFloatWav(stereo, rate)], { type: 'audio/wav' }));
  link.download = outputName();
  link.removeAttribute('aria-disabled');
  link.classList.remove('disabled');
  updateCommand();
}

function outputName() {
  const base = state.input?.file ? state.input.file.replace(/\.[^.]*$/, '') : 'demo';
  return `${base}-pelmot.wav`;
}

// ---- the command line -----------------------------------------------------------------------

function quote(word) {
  return /^[A-Za-z0-9_./:=%+,@-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

function commandLine() {
  const { bpm, ticksPerBeat } = tempo();
  const words = ['pelmot-render'];
  if (state.input?.file) words.push('-i', state.input.file);
  else words.push('--demo');
  words.push('-o', outputName(), '--format', 'float', '--bpm', String(bpm), '--tpb', String(ticksPerBeat), '--tail', String(tailSeconds()));
  for (const kind of state.chain) {
    const d = state.kinds[kind];
    words.push('--machine', d.shortName);
    d.parameters.forEach((p, i) => {
      const v = state.values[kind].parameters[i];
      if (v !== p.default) words.push('--set', `${p.name}=${settingText(kind, i, v)}`);
    });
    d.attributes.forEach((a, i) => {
      const v = state.values[kind].attributes[i];
      if (v !== a.default) words.push('--set', `${a.name}=${v}`);
    });
  }
  return words.map(quote).join(' ');
}

function updateCommand() {
  if (state.wasm) $('command').value = commandLine();
}

// ---- live play ------------------------------------------------------------------------------

// One context at the input's rate, handed out only once its processor module is added: a second
// Play while the first waits gets the same promise.
function audioContext(rate) {
  if (state.contextRate === rate && state.context) return state.context;
  const previous = state.context;
  state.contextRate = rate;
  state.context = (async () => {
    if (previous) await (await previous.catch(() => null))?.close();
    const context = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
    await context.audioWorklet.addModule('processor.js');
    state.analyser = context.createAnalyser();
    state.analyser.fftSize = 2048;
    state.analyser.smoothingTimeConstant = 0.5;
    state.analyser.connect(context.destination);
    return context;
  })();
  state.context.catch(() => { state.context = null; state.contextRate = 0; });
  return state.context;
}

function playerOptions(context, loop) {
  const { bpm, ticksPerBeat } = tempo();
  const input = state.input;
  // The input crosses to the worklet once per context and input.
  const known = state.sent.get(context) === input.id;
  state.sent.set(context, input.id);
  return {
    module: state.module, input: known ? null : input.stereo, inputId: input.id, samplesPerSecond: state.input.samplesPerSecond, letters: state.chain,
    values: chainValues(state.chain), bpm, ticksPerBeat, blockFrames: BLOCK_FRAMES, tailSeconds: tailSeconds(), loop,
  };
}

function chainNode(context, options) {
  return new AudioWorkletNode(context, 'pelmot-chain', {
    numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2], processorOptions: options,
  });
}

function closeWhenIdle() {
  clearTimeout(state.closeTimer);
  state.closeTimer = setTimeout(() => {
    if (state.player || !state.context) return;
    const closing = state.context;
    state.context = null;
    state.contextRate = 0;
    closing.then((context) => context.close()).catch(() => {});
  }, IDLE_CLOSE_MS);
}

async function play() {
  if (!state.input) return;
  stopPlaying();
  clearTimeout(state.closeTimer);
  const attempt = state.playAttempt = (state.playAttempt || 0) + 1;
  try {
    const context = await audioContext(state.input.samplesPerSecond);
    await context.resume();
    if (attempt !== state.playAttempt) return;  // a later Play or a Stop came meanwhile
    const node = chainNode(context, playerOptions(context, $('loop').checked));
    node.port.onmessage = (event) => {
      const d = event.data;
      if (d.type === 'ended') {
        // The processor has let go of everything; the node goes too, and a context with nothing
        // to play stops costing anything.
        node.disconnect();
        node.port.close();
        if (!state.player) closeWhenIdle();
        return;
      }
      if (state.player !== node) return;
      if (d.type === 'error') {
        stopPlaying();
        showMessage(`The live chain could not start: ${d.message}. The offline render and its WAV file still work.`);
        return;
      }
      if (d.type !== 'position') return;
      state.position = d.frames;
      if (d.finished) {
        stopPlaying();
        $('play-state').textContent = 'Played to the end of the tail.';
      }
    };
    node.connect(state.analyser);
    state.player = node;
    state.position = 0;
    $('play').disabled = true;
    $('stop').disabled = false;
    $('play-state').textContent = `Playing ${state.input.name} through ${CHAINS[state.chain]}.`;
    requestAnimationFrame(drawLive);
  } catch (e) {
    showMessage(`The browser would not play audio: ${e.message || e}. The offline render and its WAV file still work.`);
  }
}

// The processor fades the chain out, ends and says so; the node is let go then.
function stopPlaying() {
  state.playAttempt = (state.playAttempt || 0) + 1;
  if (state.player) {
    state.player.port.postMessage({ type: 'stop' });
    state.player = null;
    $('play-state').textContent = 'Stopped.';
  }
  $('play').disabled = false;
  $('stop').disabled = true;
}

// The worklet in an OfflineAudioContext: the live path's output for the whole input, as fast as
// the machine runs. Its blocks and ticks are the offline render's, so it must give the same bits.
async function renderThroughWorklet(extraFrames) {
  const input = state.input, rendered = state.render;
  const frames = rendered.stereo.length / 2 + extraFrames;
  const context = new OfflineAudioContext(2, frames, input.samplesPerSecond);
  await context.audioWorklet.addModule('processor.js');
  const node = chainNode(context, playerOptions(context, false));
  node.connect(context.destination);
  const buffer = await context.startRendering();
  return [buffer.getChannelData(0), buffer.getChannelData(1)];
}

// ---- pictures -------------------------------------------------------------------------------

function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio)), height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) { canvas.width = width; canvas.height = height; }
  return canvas.getContext('2d');
}

function drawWave(canvas, stereo, what) {
  const g = fitCanvas(canvas);
  const { width, height } = canvas;
  const css = getComputedStyle(document.documentElement);
  g.fillStyle = css.getPropertyValue('--wave-bg');
  g.fillRect(0, 0, width, height);
  const frames = stereo.length / 2;
  const full = what === 'input' ? FULL_SCALE : 1;
  const colours = [css.getPropertyValue('--left'), css.getPropertyValue('--right')];
  const rows = [height * 0.25, height * 0.75];
  for (let c = 0; c < 2; c++) {
    g.strokeStyle = colours[c];
    g.beginPath();
    for (let x = 0; x < width; x++) {
      const from = Math.floor((x * frames) / width), to = Math.max(from + 1, Math.floor(((x + 1) * frames) / width));
      let lo = 0, hi = 0;
      for (let i = from; i < to && i < frames; i++) {
        const s = stereo[2 * i + c];
        if (s < lo) lo = s; else if (s > hi) hi = s;
      }
      const half = height * 0.24;
      g.moveTo(x + 0.5, rows[c] - Math.min(1, hi / full) * half);
      g.lineTo(x + 0.5, rows[c] - Math.max(-1, lo / full) * half + 1);
    }
    g.stroke();
  }
  g.fillStyle = css.getPropertyValue('--ink');
  g.font = `${12 * (window.devicePixelRatio || 1)}px sans-serif`;
  g.fillText(`${what}: ${(frames / (state.input?.samplesPerSecond || 44100)).toFixed(2)} s, left above, right below`, 6, 14 * (window.devicePixelRatio || 1));
  canvas.dataset.frames = String(frames);
}

function drawLive() {
  if (!state.player || !state.analyser) return;
  const analyser = state.analyser;
  const wave = new Float32Array(analyser.fftSize);
  analyser.getFloatTimeDomainData(wave);
  let peak = 0, sum = 0;
  for (const s of wave) { peak = Math.max(peak, Math.abs(s)); sum += s * s; }
  const rms = Math.sqrt(sum / wave.length);
  const db = (v) => (v > 0 ? 20 * Math.log10(v) : -120);
  const meter = fitCanvas($('meter'));
  const { width, height } = $('meter');
  meter.fillStyle = '#111';
  meter.fillRect(0, 0, width, height);
  const at = (d) => Math.max(0, Math.min(1, (d + 60) / 60)) * width;
  meter.fillStyle = '#3a7';
  meter.fillRect(0, 0, at(db(rms)), height);
  meter.fillStyle = peak >= 1 ? '#d33' : '#ec4';
  meter.fillRect(at(db(peak)) - 2, 0, 3, height);
  $('level').textContent = `peak ${db(peak).toFixed(1)} dBFS, RMS ${db(rms).toFixed(1)} dBFS`;

  const spectrum = $('spectrogram');
  const g = fitCanvas(spectrum);
  const bins = new Uint8Array(analyser.frequencyBinCount);
  analyser.getByteFrequencyData(bins);
  g.drawImage(spectrum, -1, 0);
  const h = spectrum.height;
  for (let y = 0; y < h; y++) {
    // A logarithmic frequency axis from about 40 Hz up.
    const bin = Math.min(bins.length - 1, Math.floor(2 * Math.pow(bins.length / 2, 1 - y / h)));
    const v = bins[bin];
    g.fillStyle = `rgb(${v},${Math.floor(v * 0.6)},${Math.floor(80 + v / 3)})`;
    g.fillRect(spectrum.width - 1, y, 1, 1);
  }
  drawPlayhead();
  requestAnimationFrame(drawLive);
}

function drawPlayhead() {
  const frames = state.input.stereo.length / 2;
  const head = $('playhead');
  const x = ((state.position % frames) / frames) * 100;
  head.style.left = `${x}%`;
  head.hidden = !state.player;
}

// ---- the page -----------------------------------------------------------------------------

function wire() {
  const chain = $('chain');
  for (const [value, text] of Object.entries(CHAINS)) chain.append(element('option', { value }, text));
  chain.value = state.chain;
  chain.addEventListener('change', () => {
    const playing = !!state.player;
    stopPlaying();
    state.chain = chain.value;
    buildPanels();
    settingsChanged();
    if (playing) play();
  });
  const tempoChanged = () => {
    const { bpm, ticksPerBeat } = tempo();
    $('bpm').value = String(bpm);  // what is used, where the field held something else
    $('tpb').value = String(ticksPerBeat);
    updateTickLength();
    state.player?.port.postMessage({ type: 'tempo', bpm, ticksPerBeat });
    settingsChanged();
  };
  $('bpm').addEventListener('change', tempoChanged);
  $('tpb').addEventListener('change', tempoChanged);
  $('tail').addEventListener('change', () => {
    $('tail').value = String(tailSeconds());
    settingsChanged();
  });
  $('loop').addEventListener('change', () => state.player?.port.postMessage({ type: 'loop', loop: $('loop').checked }));
  $('use-demo').addEventListener('click', () => { stopPlaying(); useDemo(); });
  $('file').addEventListener('change', async () => {
    await useFile($('file').files[0]);
    $('file').value = '';  // so that picking the same file again loads it again
  });
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    const file = e.dataTransfer?.files?.[0];
    if (file) useFile(file);
    else showMessage('Nothing to use was dropped: drop an audio file.');
  });
  // A file dropped beside the box would make the browser leave the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  $('play').addEventListener('click', play);
  $('stop').addEventListener('click', stopPlaying);
  $('render').addEventListener('click', renderNow);
  $('copy').addEventListener('click', async () => {
    const text = $('command').value;
    try {
      await navigator.clipboard.writeText(text);
      $('copy-state').textContent = 'Copied.';
    } catch {
      $('command').select();
      $('copy-state').textContent = 'Selected: press Ctrl+C to copy.';
    }
  });
  $('download').addEventListener('click', (e) => { if (!state.render) e.preventDefault(); });
  window.addEventListener('resize', () => {
    if (state.input) drawWave($('input-wave'), state.input.stereo, 'input');
    if (state.render) drawWave($('output-wave'), state.render.stereo, 'output');
  });
}

async function start() {
  try {
    await loadModule();
  } catch (e) {
    showMessage(`The machines could not be loaded: ${e.message || e}.`);
    return;
  }
  for (const d of JSON.parse(state.wasm.UTF8ToString(state.wasm._pelmot_describe()))) {
    const kind = d.shortName[0];
    state.kinds[kind] = d;
    state.values[kind] = defaults(kind);
  }
  wire();
  buildPanels();
  useDemo();
  $('loading').hidden = true;
  document.body.dataset.ready = 'true';
}

// For the browser test: the worklet's output against the offline render, compared in the page.
window.pelmotPage = {
  async compareWorklet(extraFrames = 4096) {
    const [left, right] = await renderThroughWorklet(extraFrames);
    const stereo = state.render.stereo, frames = stereo.length / 2;
    const want = new Uint32Array(stereo.buffer, stereo.byteOffset, stereo.length);
    const l = new Uint32Array(left.buffer, left.byteOffset, left.length);
    const r = new Uint32Array(right.buffer, right.byteOffset, right.length);
    let differences = 0, first = -1, afterEnd = 0;
    for (let i = 0; i < frames; i++) {
      if (l[i] !== want[2 * i] || r[i] !== want[2 * i + 1]) {
        differences++;
        if (first < 0) first = i;
      }
    }
    for (let i = frames; i < left.length; i++) if (left[i] !== 0 || right[i] !== 0) afterEnd++;
    const sample = first < 0 ? [] : [left[first], stereo[2 * first], left[first + 1000], stereo[2 * first + 2000]];
    return { frames, differences, first, afterEnd, workletFrames: left.length, sample };
  },
  playPosition: () => state.position,
};

start();
