// The audio worklet: the chain live, in a module instance of its own. The page hands over the
// compiled module, the input and every value; the instance is made at once (no fetch in a
// worklet), so the first quantum is already the chain's output.
import createPelmot from './pelmot.mjs';

class PelmotChain extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.session = 0;
    try {
      this.start(options.processorOptions);
    } catch (e) {
      // Silence and a word to the page, which shows it.
      this.port.postMessage({ type: 'error', message: String(e && e.message || e) });
    }
    this.port.onmessage = (event) => { if (this.session) this.change(event.data); };
  }

  start(o) {
    const m = {
      // A worklet has no URL class for the loader to find pelmot.wasm with; nothing is fetched anyway.
      locateFile: (path) => path,
      instantiateWasm(imports, receive) {
        const instance = new WebAssembly.Instance(o.module, imports);
        receive(instance, o.module);
        return instance.exports;
      },
    };
    createPelmot(m);
    this.m = m;
    const values = m._malloc(o.values.length * 4);
    m.HEAP32.set(o.values, values >> 2);
    const letters = m._malloc(8);
    m.stringToUTF8(o.letters, letters, 8);
    this.session = m._pelmot_session_create(letters, o.samplesPerSecond, o.bpm, o.ticksPerBeat, o.blockFrames, o.tailSeconds, values);
    m._free(letters);
    m._free(values);
    const frames = o.input.length / 2;
    const input = m._pelmot_session_input(this.session, frames);
    m.HEAPF32.set(o.input, input >> 2);
    m._pelmot_session_loop(this.session, o.loop ? 1 : 0);
    this.quanta = 0;
    this.finished = false;
  }

  change(d) {
    const m = this.m, s = this.session;
    if (d.type === 'parameter') m._pelmot_session_parameter(s, d.slot, d.index, d.value);
    else if (d.type === 'attribute') m._pelmot_session_attribute(s, d.slot, d.index, d.value);
    else if (d.type === 'command') m._pelmot_session_command(s, d.slot, d.index);
    else if (d.type === 'tempo') m._pelmot_session_tempo(s, d.bpm, d.ticksPerBeat);
    else if (d.type === 'loop') m._pelmot_session_loop(s, d.loop ? 1 : 0);
  }

  process(inputs, outputs) {
    if (!this.session) return false;
    const out = outputs[0];
    const n = out[0].length;
    const at = this.m._pelmot_session_process(this.session, n) >> 2;
    const heap = this.m.HEAPF32;  // after the call: the memory may have grown
    const left = out[0], right = out[1] || out[0];
    for (let i = 0; i < n; i++) {
      left[i] = heap[at + 2 * i];
      right[i] = heap[at + 2 * i + 1];
    }
    if (++this.quanta % 16 === 0 || (!this.finished && this.m._pelmot_session_finished(this.session))) {
      this.finished = this.m._pelmot_session_finished(this.session) !== 0;
      this.port.postMessage({ type: 'position', frames: this.m._pelmot_session_position(this.session), finished: this.finished });
    }
    // Once the tail is over the chain stays silent: the node may go.
    return !this.finished;
  }
}

registerProcessor('pelmot-chain', PelmotChain);
