// The page's worker: the offline render with pelmot-render's own Render, the decoding of WAV and
// AIFF files, and the WAV files written from the render, all away from the page's thread so that
// the page keeps answering. The page hands over the compiled module; messages are served in order.
import createPelmot from './pelmot.mjs';
import { audioLayout, decodeSamples, encodeWav, integerSamples } from './wav.js';

const COLUMNS = 2048;  // a waveform's resolution: the lowest and highest sample of each column

let m = null, rendered = null, renderedRate = 0, queue = Promise.resolve();

// The lowest and highest sample of each column per channel: [low L, high L, low R, high R] a column.
function summary(stereo) {
  const frames = stereo.length / 2, out = new Float32Array(4 * COLUMNS);
  for (let x = 0; x < COLUMNS; x++) {
    const from = Math.floor((x * frames) / COLUMNS), to = Math.max(from + 1, Math.floor(((x + 1) * frames) / COLUMNS));
    let lowL = 0, highL = 0, lowR = 0, highR = 0;
    for (let i = from; i < to && i < frames; i++) {
      const l = stereo[2 * i], r = stereo[2 * i + 1];
      if (l < lowL) lowL = l; else if (l > highL) highL = l;
      if (r < lowR) lowR = r; else if (r > highR) highR = r;
    }
    out.set([lowL, highL, lowR, highR], 4 * x);
  }
  return out;
}

function withMemory(bytes, use) {
  const at = m._malloc(Math.max(bytes.byteLength, 4));
  m.HEAPU8.set(bytes, at);
  try { return use(at); } finally { m._free(at); }
}

const handlers = {
  async module({ module }) {
    m = await createPelmot({
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(module, imports).then((instance) => receive(instance, module));
        return {};
      },
    });
  },

  // A WAV or AIFF file's first `maxFrames` frames, as pelmot-render reads them.
  decode({ bytes, maxFrames }) {
    const data = new Uint8Array(bytes);
    const layout = audioLayout(data);
    const { stereo, frames, promised } = decodeSamples(data, layout, maxFrames);
    return [{ stereo, frames, promised, samplesPerSecond: layout.samplesPerSecond }, [stereo.buffer]];
  },

  // Channels the browser decoded, back to the file's own sample values.
  convert({ left, right, frames, sniffed }) {
    const convert = !sniffed ? (x) => x * 32768
      : sniffed.integer ? integerSamples([left, right], sniffed.bits) : (x) => x * 32767;
    const stereo = new Float32Array(2 * frames);
    for (let i = 0; i < frames; i++) {
      stereo[2 * i] = convert(left[i]);
      stereo[2 * i + 1] = convert(right[i]);
    }
    return [{ stereo }, [stereo.buffer]];
  },

  input({ stereo, samplesPerSecond }) {
    const at = m._pelmot_input_buffer(stereo.length / 2, samplesPerSecond) >> 2;
    m.HEAPF32.set(stereo, at);
    return [{ summary: summary(stereo) }];
  },

  render({ id, letters, bpm, ticksPerBeat, blockFrames, tail, values }) {
    rendered = null;
    const rate = m._pelmot_input_rate();
    let last = 0;
    m.onRenderProgress = (frames) => {
      const now = performance.now();
      if (now - last < 100) return;
      last = now;
      postMessage({ type: 'progress', id, frames });
    };
    const frames = withMemory(new TextEncoder().encode(`${letters}\0`), (lettersAt) =>
      withMemory(new Uint8Array(values.buffer, values.byteOffset, values.byteLength), (valuesAt) =>
        m._pelmot_render(lettersAt, bpm, ticksPerBeat, blockFrames, tail, valuesAt, rate)));
    const at = m._pelmot_rendered() >> 2;
    rendered = m.HEAPF32.slice(at, at + 2 * frames);
    renderedRate = rate;
    const tailFrames = m._pelmot_render_tail(), peak = m._pelmot_render_peak();
    m._pelmot_render_free();
    const scaled = new Float32Array(rendered.length);
    for (let i = 0; i < rendered.length; i++) scaled[i] = rendered[i] / 32767;
    return [{ frames, tailFrames, peak, samplesPerSecond: rate, summary: summary(scaled) }];
  },

  // The last render as a WAV file ('float', '24' or '16'), as a Blob: the page gets a handle, not
  // a copy to make on its thread.
  encode({ format, bytes }) {
    const wav = encodeWav(rendered, renderedRate, format);
    return [bytes ? { wav, format } : { blob: new Blob([wav], { type: 'audio/wav' }), format }, bytes ? [wav] : []];
  },
};

onmessage = ({ data }) => {
  queue = queue.then(async () => {
    try {
      const [reply, transfer] = (await handlers[data.type](data)) || [{}];
      postMessage({ type: 'done', id: data.id, ...reply }, transfer || []);
    } catch (e) {
      postMessage({ type: 'failed', id: data.id, message: String((e && e.message) || e) });
    }
  });
};
