// Audio files in and out of the page: WAV files written as pelmot-render writes them, WAV and AIFF
// files read as pelmot-render reads them, and what a file's header says about its samples before
// the browser's decoder resamples and rescales them.

const FULL_SCALE = 32767;  // the machines' 1.0

// Nearest integer, halves to even: the rounding of the C library's nearbyint.
function nearestEven(x) {
  const r = Math.round(x);
  return Math.abs(x % 1) === 0.5 ? 2 * Math.round(x / 2) : r;
}

// A WAV file of interleaved stereo frames at 16-bit scale, as pelmot-render writes it with
// --format float (1.0 full scale), 24 or 16: integer samples rounded at their own step, halves to
// even, and clipped; a NaN sample is written as 0.
export function encodeWav(stereo, samplesPerSecond, format = 'float') {
  const float = format === 'float', bytes = float ? 4 : format === '24' ? 3 : 2;
  const head = float ? 58 : 44, dataBytes = stereo.length * bytes;
  const buffer = new ArrayBuffer(head + dataBytes + (dataBytes & 1));
  const view = new DataView(buffer);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) view.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); view.setUint32(4, buffer.byteLength - 8, true); text(8, 'WAVE');
  text(12, 'fmt '); view.setUint32(16, float ? 18 : 16, true);
  view.setUint16(20, float ? 3 : 1, true);           // IEEE float or integer PCM
  view.setUint16(22, 2, true);
  view.setUint32(24, samplesPerSecond, true);
  view.setUint32(28, samplesPerSecond * 2 * bytes, true);
  view.setUint16(32, 2 * bytes, true);
  view.setUint16(34, 8 * bytes, true);
  let at = 36;
  if (float) {
    view.setUint16(36, 0, true);
    text(38, 'fact'); view.setUint32(42, 4, true); view.setUint32(46, stereo.length / 2, true);
    at = 50;
  }
  text(at, 'data'); view.setUint32(at + 4, dataBytes, true);
  at += 8;
  if (float) {
    const out = new Float32Array(stereo.length);
    for (let i = 0; i < stereo.length; i++) out[i] = stereo[i] / FULL_SCALE;
    for (let i = 0; i < out.length; i++, at += 4) view.setFloat32(at, out[i], true);
  } else if (bytes === 3) {
    for (let i = 0; i < stereo.length; i++, at += 3) {
      const s = stereo[i];
      const v = Number.isNaN(s) ? 0 : Math.min(8388607, Math.max(-8388608, nearestEven(s * 256)));
      view.setUint8(at, v & 255); view.setUint8(at + 1, (v >> 8) & 255); view.setUint8(at + 2, (v >> 16) & 255);
    }
  } else {
    for (let i = 0; i < stereo.length; i++, at += 2) {
      const s = stereo[i];
      view.setInt16(at, Number.isNaN(s) ? 0 : Math.min(32767, Math.max(-32768, nearestEven(s))), true);
    }
  }
  return buffer;
}

const tagAt = (bytes, at) => (at + 4 <= bytes.length ? String.fromCharCode(...bytes.subarray(at, at + 4)) : '');

// An 80-bit extended float: sign and exponent, then a 64-bit mantissa with its integer bit.
function extended(view, at) {
  const exponent = (view.getUint16(at, false) & 0x7fff) - 16383;
  const mantissa = view.getUint32(at + 2, false) * 2 ** 32 + view.getUint32(at + 6, false);
  return Math.round(mantissa * 2 ** (exponent - 63));
}

// Where the samples of a WAV or AIFF file lie, from its first bytes: { kind, samplesPerSecond,
// channels, bits, float, bigEndian, dataStart, dataBytes, frameBytes }, or null when the header is
// not a WAV or AIFF file's (or the samples do not start within `bytes`).
export function audioLayout(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const riff = (tagAt(bytes, 0) === 'RIFF' || tagAt(bytes, 0) === 'RF64') && tagAt(bytes, 8) === 'WAVE';
  const aiff = tagAt(bytes, 0) === 'FORM' && (tagAt(bytes, 8) === 'AIFF' || tagAt(bytes, 8) === 'AIFC');
  if (!riff && !aiff) return null;
  let layout = null, ds64 = -1;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = tagAt(bytes, at), size = view.getUint32(at + 4, riff);
    if (riff && id === 'ds64' && at + 24 <= bytes.length) ds64 = view.getUint32(at + 16, true) + view.getUint32(at + 20, true) * 2 ** 32;
    if (riff && id === 'fmt ' && at + 24 <= bytes.length) {
      let format = view.getUint16(at + 8, true);
      if (format === 0xfffe && at + 34 <= bytes.length) format = view.getUint16(at + 32, true);
      const channels = view.getUint16(at + 10, true), bits = view.getUint16(at + 22, true);
      layout = {
        kind: 'WAV', samplesPerSecond: view.getUint32(at + 12, true), channels, bits, format,
        float: format === 3, bigEndian: false, frameBytes: view.getUint16(at + 20, true),
      };
    }
    if (aiff && id === 'COMM' && at + 26 <= bytes.length) {
      const compression = tagAt(bytes, 8) === 'AIFC' && at + 30 <= bytes.length ? tagAt(bytes, at + 26) : 'NONE';
      const channels = view.getUint16(at + 8, false), bits = view.getUint16(at + 14, false);
      const float = /^fl(32|64)$/i.test(compression);
      layout = {
        kind: 'AIFF', samplesPerSecond: extended(view, at + 16), channels, bits: float ? Number(compression.slice(2)) : bits,
        compression, float, bigEndian: compression !== 'sowt', frameBytes: 0,
        frames: view.getUint32(at + 10, false),
      };
      layout.frameBytes = channels * Math.ceil(layout.bits / 8);
    }
    if (layout && riff && id === 'data') {
      return { ...layout, dataStart: at + 8, dataBytes: size === 0xffffffff && ds64 >= 0 ? ds64 : size };
    }
    if (layout && aiff && id === 'SSND' && at + 16 <= bytes.length) {
      const offset = view.getUint32(at + 8, false);
      return { ...layout, dataStart: at + 16 + offset, dataBytes: size - 8 - offset };
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

// What makes a layout one this page reads itself, or why not.
export function unreadable(layout) {
  if (layout.channels < 1 || layout.channels > 2) return `it has ${layout.channels} channels; the machines take mono or stereo`;
  if (layout.kind === 'WAV' && ![1, 3].includes(layout.format)) return null;  // left to the browser
  if (layout.kind === 'AIFF' && !['NONE', 'twos', 'sowt', 'fl32', 'FL32', 'fl64', 'FL64'].includes(layout.compression))
    return `its samples are compressed (${layout.compression}), which this page does not decode`;
  if (layout.float ? ![32, 64].includes(layout.bits) : ![8, 16, 24, 32].includes(layout.bits))
    return `it has ${layout.bits}-bit ${layout.float ? 'float' : 'integer'} samples, which this page does not read`;
  return '';
}

// The samples of a WAV or AIFF file (its bytes from the start, possibly cut short of its end) as
// pelmot-render reads them: interleaved stereo at 16-bit scale, integer samples as whole steps of
// their own width, float samples times 32767, a mono file on both channels. At most `maxFrames`.
export function decodeSamples(bytes, layout, maxFrames) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const available = Math.max(0, Math.min(layout.dataBytes, bytes.length - layout.dataStart));
  const frames = Math.min(maxFrames, Math.floor(available / layout.frameBytes));
  const width = layout.bits / 8, little = !layout.bigEndian, channels = layout.channels;
  const signed8 = layout.kind === 'AIFF';  // WAV's 8-bit samples are unsigned, AIFF's signed
  let sample;
  if (layout.float) {
    sample = width === 4 ? (at) => Math.fround(view.getFloat32(at, little) * FULL_SCALE)
      : (at) => Math.fround(Math.fround(view.getFloat64(at, little)) * FULL_SCALE);
  } else if (width === 1) {
    sample = signed8 ? (at) => view.getInt8(at) * 256 : (at) => (view.getUint8(at) - 128) * 256;
  } else if (width === 2) {
    sample = (at) => view.getInt16(at, little);
  } else if (width === 3) {
    sample = little
      ? (at) => ((view.getUint8(at + 2) << 24) | (view.getUint8(at + 1) << 16) | (view.getUint8(at) << 8)) / 65536
      : (at) => ((view.getUint8(at) << 24) | (view.getUint8(at + 1) << 16) | (view.getUint8(at + 2) << 8)) / 65536;
  } else {
    sample = (at) => Math.fround(view.getInt32(at, little) / 65536);
  }
  const stereo = new Float32Array(2 * frames);
  for (let i = 0, at = layout.dataStart; i < frames; i++, at += layout.frameBytes) {
    stereo[2 * i] = sample(at);
    stereo[2 * i + 1] = channels > 1 ? sample(at + width) : stereo[2 * i];
  }
  const promised = layout.kind === 'AIFF' ? layout.frames : Math.floor(layout.dataBytes / layout.frameBytes);
  return { stereo, frames, promised };
}

// FLAC: the rate, the sample width, the frames the stream holds and where its audio starts.
export function flacLayout(bytes) {
  if (tagAt(bytes, 0) !== 'fLaC' || bytes.length < 42) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const word = view.getUint32(18, false);
  let at = 4;
  for (let last = false; !last && at + 4 <= bytes.length;) {
    last = (bytes[at] & 0x80) !== 0;
    at += 4 + ((bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]);
  }
  return {
    samplesPerSecond: word >>> 12, bits: ((word >>> 4) & 31) + 1,
    frames: (word & 15) * 2 ** 32 + view.getUint32(22, false),
    blockSize: view.getUint16(10, false), fixedBlocks: view.getUint16(8, false) === view.getUint16(10, false),
    audioStart: at,
  };
}

function crc8(bytes, from, to) {
  let crc = 0;
  for (let i = from; i < to; i++) {
    crc ^= bytes[i];
    for (let b = 0; b < 8; b++) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 255 : (crc << 1) & 255;
  }
  return crc;
}

// The first sample of the FLAC frame whose header starts at `at`, or -1 where none starts there.
function flacFrameStart(bytes, at, layout) {
  if (bytes[at] !== 0xff || (bytes[at + 1] & 0xfe) !== 0xf8 || at + 16 > bytes.length) return -1;
  const variable = bytes[at + 1] & 1, sizeCode = bytes[at + 2] >> 4, rateCode = bytes[at + 2] & 15;
  if (sizeCode === 0 || rateCode === 15 || (bytes[at + 3] & 1) || ((bytes[at + 3] >> 1) & 7) === 3 || ((bytes[at + 3] >> 1) & 7) === 7) return -1;
  let p = at + 4, first = bytes[p++], extra = 0, value;
  if (first < 0x80) value = first;
  else {
    for (let mask = 0x40; first & mask; mask >>= 1) extra++;
    if (extra < 1 || extra > 6) return -1;
    value = first & (0x3f >> extra);
    for (let i = 0; i < extra; i++) {
      const b = bytes[p++];
      if ((b & 0xc0) !== 0x80) return -1;
      value = value * 64 + (b & 0x3f);
    }
  }
  if (sizeCode === 6) p += 1; else if (sizeCode === 7) p += 2;
  if (rateCode === 12) p += 1; else if (rateCode === 13 || rateCode === 14) p += 2;
  if (crc8(bytes, at, p) !== bytes[p]) return -1;
  return variable ? value : value * layout.blockSize;
}

// The bytes of a FLAC stream up to its first frame at or after `maxFrames`, with the stream's
// length and checksum rewritten to match; `bytes` itself where the stream is no longer. Null when
// no frame boundary was found within `bytes`.
export function cutFlac(bytes, layout, maxFrames) {
  if (layout.frames > 0 && layout.frames <= maxFrames) return bytes;
  // Frames follow each other, so a header counts only where it carries the next start: a
  // pattern in the audio that happens to read as a header does not.
  let last = -1;
  for (let at = layout.audioStart; at + 16 <= bytes.length; at++) {
    if (bytes[at] !== 0xff) continue;
    const start = flacFrameStart(bytes, at, layout);
    if (start < 0) continue;
    const next = last < 0 ? start === 0 : layout.fixedBlocks ? start === last + layout.blockSize
      : start > last && start <= last + 65536;
    if (!next) continue;
    last = start;
    if (start < maxFrames) continue;
    const cut = bytes.slice(0, at);
    // STREAMINFO: 36 bits of total samples from the low nibble of byte 21, then the MD5 sum.
    cut[21] = (cut[21] & 0xf0) | Math.floor(start / 2 ** 32);
    new DataView(cut.buffer).setUint32(22, start % 2 ** 32, false);
    cut.fill(0, 26, 42);
    return cut;
  }
  return null;
}

// The sample rate and sample kind of a WAV, AIFF or FLAC file, or null for another container:
// { samplesPerSecond, integer, bits }, bits for integer samples only.
export function sniffAudio(bytes) {
  const layout = audioLayout(bytes);
  if (layout) return { samplesPerSecond: layout.samplesPerSecond, integer: !layout.float, bits: layout.bits };
  const flac = flacLayout(bytes);
  if (flac) return { samplesPerSecond: flac.samplesPerSecond, integer: true, bits: flac.bits };
  return null;
}

// What the command-line render reads from an integer file is whole steps of its own width,
// 2^(16 - bits) at 16-bit scale. A decoder hands them out as floats: some divide every sample by
// 2^(bits - 1), others divide positive samples by 2^(bits - 1) - 1. Whichever scaling gives back
// whole steps for the file's samples is undone, so that the machines get the file's own values.
export function integerSamples(channels, bits) {
  const half = 2 ** (bits - 1), step = 2 ** (16 - bits);
  if (bits > 24) return (x) => x * 32768;  // 32-bit steps do not survive a float decoder anyway
  const whole = (x, d) => Math.fround(Math.round(x * d) / d) === x;
  let symmetric = 0, asymmetric = 0, seen = 0;
  for (const data of channels) {
    for (let i = 0; i < data.length && seen < 200000; i++) {
      const x = data[i];
      if (x <= 0) continue;
      seen++;
      if (whole(x, half)) symmetric++;
      if (whole(x, half - 1)) asymmetric++;
    }
  }
  const positive = asymmetric > symmetric ? half - 1 : half;
  return (x) => Math.round(x * (x > 0 ? positive : half)) * step;
}
