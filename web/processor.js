// The audio worklet: the chain live. The page hands over the compiled module and every value; the
// module is instantiated at once (no fetch in a worklet), so the first quantum is already the
// chain's output. One instance serves every processor of the context and keeps the input, which
// the page sends only when it changed. A stop fades the chain out and ends the processor: its
// session is deleted and its memory goes back to the instance for the next one.
import createPelmot from './pelmot.mjs';

let shared = null;  // { m, inputId }

function instance(module) {
  if (shared) return shared;
  const m = {
    // A worklet has no URL class for the loader to find pelmot.wasm with; nothing is fetched anyway.
    locateFile: (path) => path,
    instantiateWasm(imports, receive) {
      const made = new WebAssembly.Instance(module, imports);
      receive(made, module);
      return made.exports;
    },
  };
  createPelmot(m);
  shared = { m, inputId: null };
  return shared;
}

class PelmotChain extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.session = 0;
    this.port.onmessage = (event) => { if (this.session) this.change(event.data); };
    try {
      this.start(options.processorOptions);
    } catch (e) {
      // Silence and a word to the page, which shows it.
      this.port.postMessage({ type: 'error', message: String(e && e.message || e) });
      this.end();
    }
  }

  // Nothing of the chain stays: the processor returns false from now on and can be collected.
  end() {
    if (this.session) this.m._pelmot_session_delete(this.session);
    this.session = 0;
    this.m = null;
    this.port.postMessage({ type: 'ended' });
    this.port.onmessage = null;
  }

  start(o) {
    const held = instance(o.module);
    const m = held.m;
    this.m = m;
    if (o.input) {
      const frames = o.input.length / 2;
      const at = m._pelmot_input_buffer(frames, o.samplesPerSecond) >> 2;
      m.HEAPF32.set(o.input, at);  // after the call: the memory may have grown
      held.inputId = o.inputId;
    } else if (held.inputId !== o.inputId) {
      throw new Error('the input did not arrive');
    }
    const values = m._malloc(o.values.length * 4);
    m.HEAP32.set(o.values, values >> 2);
    const letters = m._malloc(8), bypassed = m._malloc(8);
    m.stringToUTF8(o.letters, letters, 8);
    m.stringToUTF8(o.bypassed, bypassed, 8);
    this.session = m._pelmot_session_create(letters, o.samplesPerSecond, o.bpm, o.ticksPerBeat, o.blockFrames,
      o.tailSeconds, values, bypassed);
    m._free(letters);
    m._free(bypassed);
    m._free(values);
    m._pelmot_session_loop(this.session, o.loop ? 1 : 0);
    this.mostFrames = m._pelmot_session_most_frames();
    this.quanta = 0;
  }

  change(d) {
    const m = this.m, s = this.session;
    const kind = (letter) => letter.charCodeAt(0);
    if (d.type === 'parameter') m._pelmot_session_parameter(s, kind(d.kind), d.index, d.value);
    else if (d.type === 'attribute') m._pelmot_session_attribute(s, kind(d.kind), d.index, d.value);
    else if (d.type === 'command') m._pelmot_session_command(s, kind(d.kind), d.index);
    else if (d.type === 'tempo') m._pelmot_session_tempo(s, d.bpm, d.ticksPerBeat);
    else if (d.type === 'loop') m._pelmot_session_loop(s, d.loop ? 1 : 0);
    else if (d.type === 'bypass') m._pelmot_session_bypass(s, kind(d.kind), d.bypass ? 1 : 0);
    else if (d.type === 'stop') m._pelmot_session_stop(s);
    else if (d.type === 'chain') {
      const letters = m._malloc(8);
      m.stringToUTF8(d.letters, letters, 8);
      m._pelmot_session_chain(s, letters);
      m._free(letters);
    }
  }

  // Output 0 is the chain's output, output 1 its input at the same frame, for the input meter.
  process(inputs, outputs) {
    if (!this.session) return false;
    const [left, right] = outputs[0], [inLeft, inRight] = outputs[1] || [];
    for (let from = 0; from < left.length; from += this.mostFrames) {
      const n = Math.min(this.mostFrames, left.length - from);
      const at = this.m._pelmot_session_process(this.session, n) >> 2;
      const heap = this.m.HEAPF32;  // after the call: the memory may have grown
      for (let i = 0; i < n; i++) {
        left[from + i] = heap[at + 4 * i];
        if (right) right[from + i] = heap[at + 4 * i + 1];
        if (inLeft) inLeft[from + i] = heap[at + 4 * i + 2];
        if (inRight) inRight[from + i] = heap[at + 4 * i + 3];
      }
    }
    const finished = this.m._pelmot_session_finished(this.session) !== 0;
    if (++this.quanta % 16 === 0 || finished)
      this.port.postMessage({ type: 'position', frames: this.m._pelmot_session_position(this.session), finished });
    // Once the tail is over, or the stop has faded out, the chain is silent for good.
    if (finished) this.end();
    return !finished;
  }
}

registerProcessor('pelmot-chain', PelmotChain);
