// The page: the input, the controls made from the machines' records, live play through the audio
// worklet, the offline render in a worker with its WAV files and its pelmot-render command line,
// the pictures, and every setting in the page's address. Everything it loads comes from its own
// folder.
import createPelmot from './pelmot.mjs';
import { audioLayout, cutFlac, flacLayout, sniffAudio, unreadable } from './wav.js';

const BLOCK_FRAMES = 256;          // pelmot-render's default --block
const MAX_INPUT_SECONDS = 300;     // longer inputs are cut here: the input and its render live in memory
const AUTO_RENDER_SECONDS = 60;    // longer inputs render on request only
const MAX_COMPRESSED_BYTES = 16 * 2 ** 20;  // a compressed file decodes to many times its size
const IDLE_CLOSE_MS = 3000;        // a context with nothing to play closes, so a stopped page costs nothing
const CHAINS = { BT: 'Brumex, then Tarvel', TB: 'Tarvel, then Brumex', B: 'Brumex alone', T: 'Tarvel alone' };
const FORMATS = { float: '32-bit float', 24: '24-bit', 16: '16-bit' };
const SLIDER_STEPS = 1000;         // positions of a slider on a logarithmic scale

const $ = (id) => document.getElementById(id);
const state = {
  wasm: null, module: null, kinds: {}, kindOrder: '', values: {}, presets: {}, preset: {}, bypass: {},
  chain: 'BT', input: null, render: null, player: null, context: null, renderTimer: 0, renderDue: false, inputs: 0,
  tempo: { bpm: 125, ticksPerBeat: 4 }, tpbChosen: false, tail: 30, format: 'float', position: 0,
  sent: new WeakMap(),  // the input each audio context's worklet holds
};

function showMessage(text, kind = 'error') {
  const box = $('message');
  box.textContent = text;
  box.className = kind;
  box.hidden = !text;
}

// ---- the module --------------------------------------------------------------------------------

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

// pelmot-render's --set NAME=TEXT for this machine, with the page's values as those given before:
// { value, note } or { error }.
function resolve(kind, name, text) {
  const w = state.wasm;
  return withString(name, (nameAt) => withString(text, (textAt) =>
    withValues(Int32Array.from(state.values[kind].parameters), (valuesAt) => {
      const result = w._malloc(4);
      try {
        const ok = w._pelmot_resolve(letterCode(kind), nameAt, textAt, valuesAt, result);
        const said = w.UTF8ToString(w._pelmot_text());
        return ok ? { value: w.HEAP32[result >> 2], note: said } : { error: said };
      } finally { w._free(result); }
    })));
}

// ---- the worker: decoding, the offline render, the WAV files --------------------------------------

const worker = {
  thread: null, next: 0, waiting: new Map(), inputId: 0, rendering: 0,
  start() {
    this.thread = new Worker('render-worker.js', { type: 'module' });
    this.thread.onmessage = ({ data }) => {
      const job = this.waiting.get(data.id);
      if (!job) return;
      if (data.type === 'progress') { job.progress?.(data.frames); return; }
      this.waiting.delete(data.id);
      if (data.type === 'done') job.done(data); else job.fail(new Error(data.message));
    };
    this.thread.postMessage({ type: 'module', id: 0, module: state.module });
    this.inputId = 0;
  },
  ask(type, payload = {}, transfer = [], progress = null) {
    if (!this.thread) this.start();
    const id = ++this.next;
    return new Promise((done, fail) => {
      this.waiting.set(id, { done, fail, progress });
      this.thread.postMessage({ type, id, ...payload }, transfer);
    });
  },
  // A render that runs is given up: its worker goes and a fresh one takes over.
  restart() {
    this.thread?.terminate();
    for (const job of this.waiting.values()) job.fail(Object.assign(new Error('superseded'), { superseded: true }));
    this.waiting.clear();
    this.rendering = 0;
    this.start();
  },
};

// ---- the machines' values ---------------------------------------------------------------------

// Parameters in record order, then attributes: the order the module takes them in.
function chainValues(letters) {
  const all = [];
  for (const kind of letters) all.push(...state.values[kind].parameters, ...state.values[kind].attributes);
  return Int32Array.from(all);
}

// The chain as heard: bypassed machines left out, none at all when the whole chain is bypassed.
function heardChain() {
  return state.bypass['*'] ? '' : [...state.chain].filter((kind) => !state.bypass[kind]).join('');
}

function defaults(kind) {
  const d = state.kinds[kind];
  return { parameters: d.parameters.map((p) => p.default), attributes: d.attributes.map((a) => a.default) };
}

function presetValues(kind, name) {
  if (name === 'Defaults') return defaults(kind).parameters;
  const preset = state.presets[kind].find((p) => p.name === name);
  return state.kinds[kind].parameters.map((p, i) => preset.values[p.name] ?? defaults(kind).parameters[i]);
}

// The preset the values are, if any ("Defaults" included).
function matchingPreset(kind) {
  const now = state.values[kind].parameters;
  for (const name of ['Defaults', ...state.presets[kind].map((p) => p.name)]) {
    if (presetValues(kind, name).every((v, i) => v === now[i])) return name;
  }
  return '';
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

// A slider's positions: every value on a linear one. Frequencies and delay lengths lie on a
// logarithmic one, so that a mouse reaches the short lengths and the low frequencies as well as
// the long and high ones (several positions may give one value there; the arrow keys step from
// value to value).
function sliderScale(p) {
  const frequency = /Hz$/.test(p.defaultText || '');
  if (!(frequency || /DelayLength/.test(p.name)) || p.min < 0 || p.max - p.min < 100) return null;
  // Frequencies from 20 Hz up, below that only the range's own end.
  const low = Math.max(p.min, frequency ? 20 : 1), values = p.min < low ? [p.min] : [];
  for (let i = 0; i <= SLIDER_STEPS; i++) values.push(Math.round(low * (p.max / low) ** (i / SLIDER_STEPS)));
  return values;
}

function sliderPosition(scale, value) {
  if (!scale) return value;
  let best = 0;
  for (let i = 0; i < scale.length; i++) if (Math.abs(scale[i] - value) < Math.abs(scale[best] - value)) best = i;
  return best;
}

function showParameter(kind, index) {
  const value = state.values[kind].parameters[index];
  const text = valueShown(kind, index, value);
  const range = $(`${kind}-p${index}`), number = $(`${kind}-p${index}-number`), out = $(`${kind}-p${index}-text`);
  if (range?.type === 'range') {
    const position = sliderPosition(range.scale, value);
    if (Number(range.value) !== position) range.value = String(position);
    range.setAttribute('aria-valuetext', text);
  } else if (range && range.value !== String(value)) {
    range.value = String(value);
  }
  if (number && document.activeElement !== number) number.value = String(value);
  if (out) out.textContent = text;
}

function refreshTexts(kind) {
  state.kinds[kind].parameters.forEach((p, i) => showParameter(kind, i));
  const menu = $(`${kind}-preset`);
  if (!menu) return;
  const matching = matchingPreset(kind), base = state.preset[kind];
  menu.querySelector('option[value=custom]').textContent = base && base !== 'Defaults' ? `${base}, changed` : 'Custom';
  menu.value = matching || 'custom';
}

function post(message) {
  state.player?.port.postMessage(message);
}

function setParameter(kind, index, value, { fromPreset = false } = {}) {
  const p = state.kinds[kind].parameters[index];
  value = Math.min(p.max, Math.max(p.min, Math.round(value)));
  state.values[kind].parameters[index] = value;
  if (!fromPreset) state.preset[kind] = matchingPreset(kind) || state.preset[kind];
  refreshTexts(kind);
  post({ type: 'parameter', kind, index, value });
  settingsChanged();
}

function setAttribute(kind, index, value) {
  const a = state.kinds[kind].attributes[index];
  value = Math.min(a.max, Math.max(a.min, Math.round(value)));
  state.values[kind].attributes[index] = value;
  const control = $(`${kind}-a${index}`);
  if (control && Number(control.value) !== value) control.value = String(value);
  post({ type: 'attribute', kind, index, value });
  settingsChanged();
}

function usePreset(kind, name) {
  state.preset[kind] = name;
  presetValues(kind, name).forEach((v, i) => setParameter(kind, i, v, { fromPreset: true }));
}

function setBypass(kind, on) {
  state.bypass[kind] = on;
  const box = $(kind === '*' ? 'bypass-all' : `${kind}-bypass`);
  if (box) box.checked = on;
  post({ type: 'bypass', kind, bypass: on });
  showPlayState();
  settingsChanged();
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

// A value typed in the box, with or without its unit, read as pelmot-render's --set reads it.
function typedValue(kind, index, box) {
  const p = state.kinds[kind].parameters[index];
  const typed = box.value.trim();
  const note = $(`${kind}-note`);
  if (typed === '') { box.value = String(state.values[kind].parameters[index]); return; }
  const got = resolve(kind, p.name, typed);
  if (got.error) {
    note.textContent = got.error;
    note.className = 'note error';
    box.value = String(state.values[kind].parameters[index]);
    return;
  }
  note.textContent = got.note ? `${got.note.replace(' -> ', ' → ')}` : '';
  note.className = 'note';
  setParameter(kind, index, got.value);
  box.value = String(got.value);
}

function machinePanel(kind) {
  const d = state.kinds[kind];
  const values = state.values[kind];
  const panel = element('fieldset', { class: 'machine', id: `${kind}-panel` }, element('legend', {}, d.fullName));
  const head = element('div', { class: 'machine-head' });
  const menu = element('select', { id: `${kind}-preset` });
  for (const name of ['Defaults', ...state.presets[kind].map((p) => p.name)]) {
    const preset = state.presets[kind].find((p) => p.name === name);
    menu.append(element('option', { value: name, title: preset?.comment || 'The values the machine starts with' }, name));
  }
  menu.append(element('option', { value: 'custom', disabled: true }, 'Custom'));
  menu.addEventListener('change', () => usePreset(kind, menu.value));
  const bypass = element('input', { id: `${kind}-bypass`, type: 'checkbox', checked: !!state.bypass[kind] });
  bypass.addEventListener('change', () => setBypass(kind, bypass.checked));
  head.append(element('label', { for: `${kind}-preset` }, 'Preset'), menu,
    element('span', { class: 'pair' }, bypass, element('label', { for: `${kind}-bypass` }, `Bypass ${d.shortName}`)));
  panel.append(head);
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
      const scale = sliderScale(p);
      const range = element('input', {
        id, type: 'range', min: scale ? 0 : p.min, max: scale ? scale.length - 1 : p.max, step: 1,
        value: sliderPosition(scale, values.parameters[i]),
      });
      range.scale = scale;
      const number = element('input', {
        id: `${id}-number`, type: 'text', inputMode: 'decimal', value: String(values.parameters[i]),
        'aria-label': `${p.name}, value or value with unit`, class: 'number', spellcheck: false, autocomplete: 'off',
      });
      range.addEventListener('input', () => setParameter(kind, i, scale ? scale[Number(range.value)] : Number(range.value)));
      if (scale) {
        range.addEventListener('keydown', (e) => {
          const step = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1 }[e.key];
          if (!step) return;
          e.preventDefault();
          const now = state.values[kind].parameters[i];
          const next = step > 0 ? scale.find((v) => v > now) : scale.findLast((v) => v < now);
          if (next !== undefined) setParameter(kind, i, next);
        });
      }
      number.addEventListener('change', () => typedValue(kind, i, number));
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
    panel.append(element('div', { class: 'control attribute' }, element('label', { for: id }, a.name), number,
      element('output', { class: 'text' }, `${a.min}..${a.max}`)));
  });
  panel.append(element('p', { id: `${kind}-note`, class: 'note', 'aria-live': 'polite' }));
  const buttons = element('div', { class: 'buttons' });
  d.commands.forEach((name, index) => {
    if (name.endsWith('...')) return;  // commands that only show a text
    const button = element('button', { type: 'button', id: `${kind}-command${index}` }, name);
    button.addEventListener('click', () => {
      post({ type: 'command', kind, index });
      showMessage(state.player ? `${d.shortName}: ${name}` : `${d.shortName}: ${name} acts on the playing chain; nothing is playing.`, 'info');
    });
    buttons.append(button);
  });
  if (buttons.childElementCount) panel.append(buttons);
  return panel;
}

function buildPanels() {
  const holder = $('machines');
  holder.replaceChildren(...[...state.chain].map(machinePanel));
  for (const kind of state.chain) refreshTexts(kind);
}

function updateTickLength() {
  const rate = state.input ? state.input.samplesPerSecond : 44100;
  const { bpm, ticksPerBeat } = state.tempo;
  const length = Math.max(1, Math.floor((rate * 60) / (bpm * ticksPerBeat)));
  $('tick-length').textContent = `${length} samples per tick at ${rate} Hz`;
}

// ---- the page's address: every setting, so that a link opens the same sound ----------------------

// A slider dragged changes the address at most every quarter of a second.
function saveAddress() {
  clearTimeout(state.addressTimer);
  state.addressTimer = setTimeout(writeAddress, 250);
}

// Names and values stay readable in the address; only what would break it is escaped.
const addressText = (text) => text.replace(/[^A-Za-z0-9:()_.*-]/g, (c) => encodeURIComponent(c));

function writeAddress() {
  const words = [`chain=${state.chain}`, `bpm=${state.tempo.bpm}`];
  if (state.tpbChosen) words.push(`tpb=${state.tempo.ticksPerBeat}`);
  words.push(`tail=${state.tail}`);
  if ($('loop').checked) words.push('loop=1');
  const bypassed = Object.keys(state.bypass).filter((k) => state.bypass[k]).join('');
  if (bypassed) words.push(`bypass=${addressText(bypassed)}`);
  if (state.format !== 'float') words.push(`format=${state.format}`);
  for (const kind of state.kindOrder) {
    const d = state.kinds[kind], set = [];
    d.parameters.forEach((p, i) => { if (state.values[kind].parameters[i] !== p.default) set.push(`${p.name}:${state.values[kind].parameters[i]}`); });
    d.attributes.forEach((a, i) => { if (state.values[kind].attributes[i] !== a.default) set.push(`${a.name}:${state.values[kind].attributes[i]}`); });
    if (set.length) words.push(`${d.shortName}=${set.map(addressText).join(',')}`);
    if (state.preset[kind] && state.preset[kind] !== 'Defaults') words.push(`${d.shortName}.preset=${addressText(state.preset[kind])}`);
  }
  history.replaceState(null, '', `#${words.join('&')}`);
}

// The settings of a link; whatever cannot be used is named and left as it was.
function loadAddress() {
  const refused = [];
  for (const word of location.hash.replace(/^#/, '').split('&').filter(Boolean)) {
    const equals = word.indexOf('=');
    const key = decodeURIComponent(word.slice(0, equals)), value = decodeURIComponent(word.slice(equals + 1));
    const kind = state.kindOrder.split('').find((k) => state.kinds[k].shortName === key.replace(/\.preset$/, ''));
    const number = Number(value);
    if (key === 'chain' && CHAINS[value]) state.chain = value;
    else if (key === 'bpm' && number > 0 && number <= 999) state.tempo.bpm = number;
    else if (key === 'tpb' && Number.isInteger(number) && number >= 1 && number <= 64) {
      state.tempo.ticksPerBeat = number;
      state.tpbChosen = true;
    }
    else if (key === 'tail' && number >= 0 && number <= 120) state.tail = number;
    else if (key === 'loop') $('loop').checked = value === '1';
    else if (key === 'format' && FORMATS[value]) state.format = value;
    else if (key === 'bypass') for (const k of value) { if (k === '*' || state.kinds[k]) state.bypass[k] = true; }
    else if (kind && key.endsWith('.preset') && (value === 'Defaults' || state.presets[kind].some((p) => p.name === value))) state.preset[kind] = value;
    else if (kind && !key.endsWith('.preset')) {
      for (const pair of value.split(',')) {
        const colon = pair.lastIndexOf(':'), d = state.kinds[kind];
        const name = pair.slice(0, colon), v = Number(pair.slice(colon + 1));
        const p = d.parameters.findIndex((x) => x.name === name), a = d.attributes.findIndex((x) => x.name === name);
        if (p >= 0 && Number.isInteger(v) && v >= d.parameters[p].min && v <= d.parameters[p].max) state.values[kind].parameters[p] = v;
        else if (a >= 0 && Number.isInteger(v) && v >= d.attributes[a].min && v <= d.attributes[a].max) state.values[kind].attributes[a] = v;
        else refused.push(`${key} ${pair}`);
      }
    } else refused.push(word);
  }
  return refused;
}

// ---- input --------------------------------------------------------------------------------------

function useDemo() {
  const w = state.wasm;
  const frames = w._pelmot_input_demo();
  const at = w._pelmot_input_data() >> 2;
  setInput({ name: 'the demo', file: null, samplesPerSecond: w._pelmot_input_rate(), stereo: w.HEAPF32.slice(at, at + 2 * frames), note: '' });
}

function setInput(input, keepMessage = false) {
  stopPlaying();
  state.input = { id: ++state.inputs, ...input };
  const seconds = input.stereo.length / 2 / input.samplesPerSecond;
  $('input-info').textContent = `Input: ${input.name}, ${seconds.toFixed(2)} s at ${input.samplesPerSecond} Hz${input.note ? ` (${input.note})` : ''}.`;
  if (!keepMessage) showMessage('');
  updateTickLength();
  updateCommand();
  state.render = null;
  renderNow();
}

const megabytes = (bytes) => `${(bytes / 2 ** 20).toFixed(1)} MB`;

// A WAV, AIFF or FLAC file is cut to its first 300 s before anything is decoded, whatever its
// size: only the bytes needed are read. Other formats go to the browser's decoder whole, so they
// have a size limit.
async function useFile(file) {
  if (!file) return;
  if (file.size === 0) { showMessage(`${file.name} is empty. Nothing was changed.`); return; }
  if (worker.rendering) worker.restart();
  try {
    const head = new Uint8Array(await file.slice(0, 1 << 20).arrayBuffer());
    const layout = audioLayout(head), flac = layout ? null : flacLayout(head);
    const notes = [];
    let stereo, rate;
    if (layout && unreadable(layout) !== null) {
      const why = unreadable(layout);
      if (why) { showMessage(`${file.name}: ${why}. The input was not changed.`); return; }
      rate = layout.samplesPerSecond;
      const maxFrames = MAX_INPUT_SECONDS * rate;
      const bytes = await file.slice(0, layout.dataStart + maxFrames * layout.frameBytes).arrayBuffer();
      const decoded = await worker.ask('decode', { bytes, maxFrames }, [bytes]);
      if (decoded.frames === 0) { showMessage(`${file.name} holds no samples. The input was not changed.`); return; }
      stereo = decoded.stereo;
      const whole = Math.min(decoded.promised, Math.floor((file.size - layout.dataStart) / layout.frameBytes));
      if (whole > maxFrames) notes.push(`it is ${(whole / rate).toFixed(1)} s long; only its first ${MAX_INPUT_SECONDS} s are used`);
      else if (decoded.frames < decoded.promised) notes.push(`it holds ${decoded.frames} of the ${decoded.promised} frames its header promises (cut off?)`);
    } else {
      let bytes;
      const sniffed = sniffAudio(head);
      if (flac && flac.samplesPerSecond > 0) {
        const maxFrames = MAX_INPUT_SECONDS * flac.samplesPerSecond;
        // Enough of the stream for 300 s, with room to spare for a louder part.
        const guess = flac.frames > maxFrames ? Math.ceil(file.size * (maxFrames / flac.frames) * 1.2) + (1 << 20) : file.size;
        bytes = new Uint8Array(await file.slice(0, Math.min(file.size, guess)).arrayBuffer());
        let cut = cutFlac(bytes, flac, maxFrames);
        if (!cut && bytes.length < file.size) cut = cutFlac(new Uint8Array(await file.arrayBuffer()), flac, maxFrames);
        bytes = cut || bytes;
        if (flac.frames > maxFrames) notes.push(`it is ${(flac.frames / flac.samplesPerSecond).toFixed(1)} s long; only its first ${MAX_INPUT_SECONDS} s are used`);
      } else {
        if (file.size > MAX_COMPRESSED_BYTES) {
          showMessage(`${file.name} is ${megabytes(file.size)}: the page takes WAV, AIFF and FLAC files of any size, and other formats of at most ${MAX_COMPRESSED_BYTES / 2 ** 20} MB. Nothing was changed.`);
          return;
        }
        bytes = new Uint8Array(await file.arrayBuffer());
      }
      // Decoding at the file's own rate keeps its samples as they are; other files come at 48 kHz.
      rate = sniffed && sniffed.samplesPerSecond >= 3000 && sniffed.samplesPerSecond <= 768000 ? sniffed.samplesPerSecond : 48000;
      let audio;
      try {
        audio = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
      } catch (e) {
        showMessage(`${file.name} could not be read as audio (${e.name || 'error'}). Choose a WAV, AIFF, FLAC, Ogg, MP3 or other audio file this browser decodes. The input was not changed.`);
        return;
      }
      if (audio.numberOfChannels > 2) {
        showMessage(`${file.name} has ${audio.numberOfChannels} channels; the machines take mono or stereo. The input was not changed.`);
        return;
      }
      if (audio.length === 0) { showMessage(`${file.name} holds no samples. The input was not changed.`); return; }
      const maxFrames = MAX_INPUT_SECONDS * audio.sampleRate;
      const frames = Math.min(audio.length, maxFrames);
      if (!flac && audio.length > maxFrames)
        notes.push(`it is ${(audio.length / audio.sampleRate).toFixed(1)} s long; only its first ${MAX_INPUT_SECONDS} s are used`);
      if (!sniffed) notes.push(`the browser decoded it at ${rate} Hz, so pelmot-render's result from the file itself may differ`);
      const left = audio.getChannelData(0).slice(0, frames), right = audio.getChannelData(audio.numberOfChannels - 1).slice(0, frames);
      ({ stereo } = await worker.ask('convert', { left, right, frames, sniffed }, [left.buffer, right.buffer]));
      rate = audio.sampleRate;
    }
    if (notes.length) showMessage(`${file.name}: ${notes.join('; ')}.`, 'warning');
    else showMessage('');
    setInput({ name: file.name, file: file.name, samplesPerSecond: rate, stereo, note: notes.join('; ') }, true);
  } catch (e) {
    if (e.superseded) return;
    showMessage(`${file.name} could not be used: ${e.message || e}. The input was not changed.`);
  }
}

// ---- offline render -------------------------------------------------------------------------

// Ticks per beat follow the first preset of the chain as heard that carries them, as with
// pelmot-render --preset, until a person sets them.
function presetTempo() {
  if (state.tpbChosen) return;
  let ticksPerBeat = 4;
  for (const kind of [...heardChain()].reverse()) {
    const preset = state.presets[kind].find((p) => p.name === state.preset[kind]);
    if (preset?.ticksPerBeat > 0) ticksPerBeat = preset.ticksPerBeat;
  }
  if (ticksPerBeat === state.tempo.ticksPerBeat) return;
  state.tempo.ticksPerBeat = ticksPerBeat;
  $('tpb').value = String(ticksPerBeat);
  updateTickLength();
  post({ type: 'tempo', ...state.tempo });
}

function settingsChanged() {
  presetTempo();
  updateCommand();
  saveAddress();
  clearTimeout(state.renderTimer);
  if (!state.input) return;
  // The file on offer is the sound before the change.
  disableDownload();
  // A long input takes a while to render, so it waits for the button.
  if (state.input.stereo.length / 2 / state.input.samplesPerSecond <= AUTO_RENDER_SECONDS) {
    state.renderDue = true;
    state.renderTimer = setTimeout(renderNow, 300);
  } else {
    if (worker.rendering) worker.restart();
    $('render-info').textContent = 'The settings changed: press "Render again" for the output, its WAV file and its waveform.';
    state.render = null;
  }
}

function disableDownload() {
  const link = $('download');
  link.setAttribute('aria-disabled', 'true');
  link.classList.add('disabled');
}

async function renderNow() {
  clearTimeout(state.renderTimer);
  state.renderDue = false;
  if (!state.input) return;
  if (worker.rendering) worker.restart();
  const input = state.input, letters = heardChain();
  const { bpm, ticksPerBeat } = state.tempo;
  const tail = state.tail, started = performance.now();
  const progress = $('render-progress'), total = input.stereo.length / 2;
  progress.hidden = false;
  progress.value = 0;
  progress.max = total;
  $('render-info').textContent = 'Rendering…';
  disableDownload();
  const ticket = worker.rendering = worker.next + 1;
  try {
    if (worker.inputId !== input.id) {
      const { summary } = await worker.ask('input', { stereo: input.stereo, samplesPerSecond: input.samplesPerSecond });
      worker.inputId = input.id;
      drawWave($('input-wave'), summary, 'input', total / input.samplesPerSecond);
    }
    const result = await worker.ask('render', { letters, bpm, ticksPerBeat, blockFrames: BLOCK_FRAMES, tail, values: chainValues(letters) }, [],
      (frames) => { progress.value = Math.min(frames, total); });
    // Changed meanwhile: the render that is due shows the sound.
    if (input !== state.input || state.renderDue) return;
    const { frames, tailFrames, peak, samplesPerSecond: rate, summary } = result;
    state.render = { frames, samplesPerSecond: rate, chain: letters, bpm, ticksPerBeat, tail, peak };
    const peakDb = peak > 0 ? 20 * Math.log10(peak / 32767) : -Infinity;
    $('render-info').textContent = `Rendered ${(frames / rate).toFixed(2)} s (${((frames - tailFrames) / rate).toFixed(2)} s of input, ` +
      `${(tailFrames / rate).toFixed(2)} s of tail${tailFrames >= Math.round(tail * rate) && tail > 0 ? ', cut at the limit' : ''}), ` +
      `peak ${Number.isFinite(peakDb) ? peakDb.toFixed(1) : '-inf'} dBFS, in ${(performance.now() - started).toFixed(0)} ms.`;
    const clip = $('clip');
    clip.hidden = peak <= 32767;
    clip.textContent = peak > 32767 ? `The output passes full scale by ${peakDb.toFixed(1)} dB: the 16- and 24-bit files clip there; the 32-bit float file keeps it.` : '';
    drawWave($('output-wave'), summary, 'output', frames / rate);
    if (!(await makeDownload())) return;
    document.body.dataset.renders = String(Number(document.body.dataset.renders || 0) + 1);
  } catch (e) {
    if (!e.superseded) showMessage(`The render failed: ${e.message || e}.`);
  } finally {
    if (worker.rendering === ticket) {
      worker.rendering = 0;
      progress.hidden = true;
    }
  }
}

// In the format chosen when the encoding ends: one chosen meanwhile is encoded afresh. None where
// the settings changed meanwhile (false): the render that is due makes the file.
async function makeDownload() {
  let format, blob;
  do {
    format = state.format;
    ({ blob } = await worker.ask('encode', { format }));
  } while (format !== state.format);
  if (state.renderDue) return false;
  const link = $('download');
  if (link.href.startsWith('blob:')) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(blob);
  link.download = outputName();
  link.textContent = `Download WAV (${FORMATS[state.format]})`;
  link.removeAttribute('aria-disabled');
  link.classList.remove('disabled');
  return true;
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
  const { bpm, ticksPerBeat } = state.tempo;
  const words = ['pelmot-render'];
  if (state.input?.file) words.push('-i', state.input.file);
  else words.push('--demo');
  words.push('-o', outputName(), '--format', state.format, '--bpm', String(bpm), '--tpb', String(ticksPerBeat), '--tail', String(state.tail));
  for (const kind of heardChain()) {
    const d = state.kinds[kind];
    words.push('--machine', d.shortName);
    const preset = state.preset[kind] && state.preset[kind] !== 'Defaults' ? state.preset[kind] : '';
    const start = preset ? presetValues(kind, preset) : defaults(kind).parameters;
    if (preset) words.push('--preset', preset);
    d.parameters.forEach((p, i) => {
      const v = state.values[kind].parameters[i];
      if (v !== start[i]) words.push('--set', `${p.name}=${settingText(kind, i, v)}`);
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
    const analyser = (size) => Object.assign(context.createAnalyser(), { fftSize: size, smoothingTimeConstant: 0.5 });
    state.analyser = analyser(2048);
    state.inputAnalyser = analyser(2048);
    state.analyser.connect(context.destination);
    return context;
  })();
  state.context.catch(() => { state.context = null; state.contextRate = 0; });
  return state.context;
}

function playerOptions(context, loop) {
  const { bpm, ticksPerBeat } = state.tempo;
  const input = state.input;
  // The input crosses to the worklet once per context and input.
  const known = state.sent.get(context) === input.id;
  state.sent.set(context, input.id);
  return {
    module: state.module, input: known ? null : input.stereo, inputId: input.id, samplesPerSecond: input.samplesPerSecond,
    letters: state.chain, values: chainValues(state.kindOrder), bpm, ticksPerBeat, blockFrames: BLOCK_FRAMES,
    tailSeconds: state.tail, loop, bypassed: Object.keys(state.bypass).filter((k) => state.bypass[k]).join(''),
  };
}

function chainNode(context, options) {
  return new AudioWorkletNode(context, 'pelmot-chain', {
    numberOfInputs: 0, numberOfOutputs: 2, outputChannelCount: [2, 2], processorOptions: options,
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

function showPlayState() {
  if (!state.player) return;
  const bypassed = [...state.chain].filter((k) => state.bypass[k]).map((k) => state.kinds[k].shortName);
  const through = state.bypass['*'] ? 'nothing: all bypassed' : `${CHAINS[state.chain]}${bypassed.length ? ` (${bypassed.join(' and ')} bypassed)` : ''}`;
  $('play-state').textContent = `Playing ${state.input.name} through ${through}.`;
}

function showPlaying(playing) {
  const button = $('play');
  button.textContent = playing ? 'Stop' : 'Play';
  button.setAttribute('aria-pressed', String(playing));
}

async function play() {
  if (!state.input) return;
  stopPlaying();
  clearTimeout(state.closeTimer);
  const attempt = state.playAttempt = (state.playAttempt || 0) + 1;
  showPlaying(true);
  try {
    const context = await audioContext(state.input.samplesPerSecond);
    await context.resume();
    if (attempt !== state.playAttempt) return;  // a later Play or a Stop came meanwhile
    const node = chainNode(context, playerOptions(context, $('loop').checked));
    node.port.onmessage = (event) => {
      const d = event.data;
      if (d.type === 'ended') {
        // The processor has let go of everything; the node goes too.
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
    node.connect(state.analyser, 0);
    node.connect(state.inputAnalyser, 1);
    state.player = node;
    state.position = 0;
    showPlayState();
    requestAnimationFrame(drawLive);
  } catch (e) {
    showPlaying(false);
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
  showPlaying(false);
  drawPlayhead();
}

// The worklet in an OfflineAudioContext: the live path's output for the whole input, as fast as
// the machine runs. Its blocks and ticks are the offline render's, so it must give the same bits.
async function renderThroughWorklet(extraFrames) {
  const input = state.input;
  const frames = state.render.frames + extraFrames;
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

// A waveform from its summary: the lowest and highest sample of each column per channel.
function drawWave(canvas, summary, what, seconds) {
  canvas.summary = { summary, what, seconds };
  const g = fitCanvas(canvas);
  const { width, height } = canvas;
  const css = getComputedStyle(document.documentElement);
  g.fillStyle = css.getPropertyValue('--wave-bg');
  g.fillRect(0, 0, width, height);
  const columns = summary.length / 4;
  const full = what === 'input' ? 32767 : 1;
  const colours = [css.getPropertyValue('--left'), css.getPropertyValue('--right')];
  const rows = [height * 0.25, height * 0.75];
  for (let c = 0; c < 2; c++) {
    g.strokeStyle = colours[c];
    g.beginPath();
    for (let x = 0; x < width; x++) {
      const from = Math.floor((x * columns) / width), to = Math.max(from + 1, Math.floor(((x + 1) * columns) / width));
      let lo = 0, hi = 0;
      for (let i = from; i < to && i < columns; i++) { lo = Math.min(lo, summary[4 * i + 2 * c]); hi = Math.max(hi, summary[4 * i + 2 * c + 1]); }
      const half = height * 0.24;
      g.moveTo(x + 0.5, rows[c] - Math.min(1, hi / full) * half);
      g.lineTo(x + 0.5, rows[c] - Math.max(-1, lo / full) * half + 1);
    }
    g.stroke();
  }
  g.fillStyle = css.getPropertyValue('--ink');
  g.font = `${12 * (window.devicePixelRatio || 1)}px sans-serif`;
  g.fillText(`${what}: ${seconds.toFixed(2)} s, left above, right below`, 6, 14 * (window.devicePixelRatio || 1));
  canvas.dataset.seconds = seconds.toFixed(3);
}

const db = (v) => (v > 0 ? 20 * Math.log10(v) : -120);

// One level meter: RMS as a bar, the peak as a mark, from -60 to 0 dBFS (red past full scale).
function drawMeter(canvas, label, analyser) {
  let peak = 0, rms = 0;
  if (analyser) {
    const wave = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(wave);
    let sum = 0;
    for (const s of wave) { peak = Math.max(peak, Math.abs(s)); sum += s * s; }
    rms = Math.sqrt(sum / wave.length);
  }
  const g = fitCanvas(canvas);
  const { width, height } = canvas;
  g.fillStyle = '#1d2330';
  g.fillRect(0, 0, width, height);
  g.fillStyle = '#4a5468';
  for (let d = -60; d <= 0; d += 6) g.fillRect(((d + 60) / 60) * width - 1, 0, 1, height);
  const at = (d) => Math.max(0, Math.min(1, (d + 60) / 60)) * width;
  g.fillStyle = '#3a7';
  g.fillRect(0, 0, at(db(rms)), height);
  g.fillStyle = peak >= 1 ? '#e33' : '#ec4';
  if (peak > 0) g.fillRect(at(db(peak)) - 2, 0, 3, height);
  $(`${label}-level`).textContent = analyser ? `peak ${db(peak).toFixed(1)}, RMS ${db(rms).toFixed(1)} dBFS` : 'silent';
}

function drawMeters() {
  const live = !!state.player;
  drawMeter($('input-meter'), 'input', live ? state.inputAnalyser : null);
  drawMeter($('output-meter'), 'output', live ? state.analyser : null);
}

function drawLive() {
  drawMeters();
  if (!state.player || !state.analyser) return;
  const analyser = state.analyser;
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

// Where the input is: it stays at the end while the tail plays.
function drawPlayhead() {
  if (!state.input) return;
  const frames = state.input.stereo.length / 2;
  const head = $('playhead');
  head.style.left = `${(Math.min(state.position, frames) / frames) * 100}%`;
  head.hidden = !state.player;
}

// ---- the page -----------------------------------------------------------------------------

function typing(target) {
  return target instanceof HTMLElement && (target.isContentEditable ||
    ['TEXTAREA', 'SELECT', 'BUTTON', 'A'].includes(target.tagName) ||
    (target.tagName === 'INPUT' && !['range'].includes(target.type)));
}

function wire() {
  const chain = $('chain');
  for (const [value, text] of Object.entries(CHAINS)) chain.append(element('option', { value }, text));
  chain.value = state.chain;
  chain.addEventListener('change', () => {
    state.chain = chain.value;
    // While it plays the new order takes over in the running session, from the same place.
    post({ type: 'chain', letters: state.chain });
    showPlayState();
    buildPanels();
    settingsChanged();
  });
  $('bpm').value = String(state.tempo.bpm);
  $('tpb').value = String(state.tempo.ticksPerBeat);
  $('tail').value = String(state.tail);
  $('format').value = state.format;
  $('bypass-all').checked = !!state.bypass['*'];
  // An entry that is no tempo goes back to the last one that was.
  const tempoChanged = (event) => {
    const bpm = Number($('bpm').value), ticksPerBeat = Number($('tpb').value);
    if (Number.isFinite(bpm) && bpm > 0 && bpm <= 999) state.tempo.bpm = bpm;
    if (Number.isInteger(ticksPerBeat) && ticksPerBeat >= 1 && ticksPerBeat <= 64) {
      state.tempo.ticksPerBeat = ticksPerBeat;
      if (event.target.id === 'tpb') state.tpbChosen = true;  // a person's value wins over a preset's
    }
    $('bpm').value = String(state.tempo.bpm);
    $('tpb').value = String(state.tempo.ticksPerBeat);
    updateTickLength();
    post({ type: 'tempo', ...state.tempo });
    settingsChanged();
  };
  $('bpm').addEventListener('change', tempoChanged);
  $('tpb').addEventListener('change', tempoChanged);
  $('tail').addEventListener('change', () => {
    const tail = Number($('tail').value);
    if ($('tail').value.trim() !== '' && Number.isFinite(tail) && tail >= 0) state.tail = Math.min(tail, 120);
    $('tail').value = String(state.tail);
    settingsChanged();
  });
  $('format').addEventListener('change', async () => {
    state.format = $('format').value;
    updateCommand();
    saveAddress();
    // The render shown, in the new format; a render that runs or is due makes its own file, and
    // the one shown no longer matches the settings.
    if (state.render && !worker.rendering && !state.renderDue) {
      disableDownload();
      if (await makeDownload()) document.body.dataset.renders = String(Number(document.body.dataset.renders || 0) + 1);
    }
  });
  $('loop').addEventListener('change', () => { post({ type: 'loop', loop: $('loop').checked }); saveAddress(); });
  $('bypass-all').addEventListener('change', () => setBypass('*', $('bypass-all').checked));
  $('use-demo').addEventListener('click', useDemo);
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
  $('play').addEventListener('click', () => (state.player || $('play').getAttribute('aria-pressed') === 'true' ? stopPlaying() : play()));
  // Space plays and stops wherever it would not type or press something.
  window.addEventListener('keydown', (e) => {
    if (e.key !== ' ' || e.repeat || e.ctrlKey || e.altKey || e.metaKey || typing(e.target)) return;
    e.preventDefault();
    $('play').click();
  });
  $('render').addEventListener('click', renderNow);
  const copy = async (text, status) => {
    try {
      await navigator.clipboard.writeText(text);
      $(status).textContent = 'Copied.';
    } catch {
      $(status).textContent = 'Select it and press Ctrl+C to copy.';
    }
  };
  $('copy').addEventListener('click', () => copy($('command').value, 'copy-state'));
  $('copy-link').addEventListener('click', () => copy(location.href, 'link-state'));
  $('download').addEventListener('click', (e) => { if ($('download').getAttribute('aria-disabled') === 'true') e.preventDefault(); });
  window.addEventListener('resize', () => {
    for (const canvas of [$('input-wave'), $('output-wave')]) {
      if (canvas.summary) drawWave(canvas, canvas.summary.summary, canvas.summary.what, canvas.summary.seconds);
    }
    drawMeters();
  });
}

async function start() {
  try {
    await loadModule();
  } catch (e) {
    showMessage(`The machines could not be loaded: ${e.message || e}.`);
    return;
  }
  const w = state.wasm;
  state.kindOrder = w.UTF8ToString(w._pelmot_kinds());
  for (const d of JSON.parse(w.UTF8ToString(w._pelmot_describe()))) {
    const kind = d.shortName[0];
    state.kinds[kind] = d;
    state.values[kind] = defaults(kind);
    state.presets[kind] = [];
  }
  for (const p of JSON.parse(w.UTF8ToString(w._pelmot_presets()))) {
    const kind = Object.keys(state.kinds).find((k) => state.kinds[k].fullName === p.machine);
    if (kind) state.presets[kind].push(p);
  }
  const refused = loadAddress();
  presetTempo();
  wire();
  buildPanels();
  drawMeters();
  useDemo();
  if (refused.length) showMessage(`The link held settings this page cannot use, left as they were: ${refused.join('; ')}.`, 'warning');
  writeAddress();
  $('loading').hidden = true;
  document.body.dataset.ready = 'true';
}

// For the browser test: the worklet's output against the offline render, compared in the page.
window.pelmotPage = {
  async compareWorklet(extraFrames = 4096) {
    const [left, right] = await renderThroughWorklet(extraFrames);
    const { wav } = await worker.ask('encode', { format: 'float', bytes: true });
    const stereo = new Float32Array(wav.slice(58)), frames = stereo.length / 2;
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
  inputSeconds: () => state.input.stereo.length / 2 / state.input.samplesPerSecond,
};

start();
