// WAV files out of the page, and what a file's header says about its samples before the
// browser's decoder resamples and rescales them.

// A 32-bit float WAV file of interleaved stereo frames (1.0 full scale).
export function encodeFloatWav(stereo, samplesPerSecond) {
  const dataBytes = stereo.length * 4;
  const buffer = new ArrayBuffer(58 + dataBytes);
  const view = new DataView(buffer);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) view.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); view.setUint32(4, 50 + dataBytes, true); text(8, 'WAVE');
  text(12, 'fmt '); view.setUint32(16, 18, true);
  view.setUint16(20, 3, true);                       // IEEE float
  view.setUint16(22, 2, true);
  view.setUint32(24, samplesPerSecond, true);
  view.setUint32(28, samplesPerSecond * 8, true);
  view.setUint16(32, 8, true);
  view.setUint16(34, 32, true);
  view.setUint16(36, 0, true);
  text(38, 'fact'); view.setUint32(42, 4, true); view.setUint32(46, stereo.length / 2, true);
  text(50, 'data'); view.setUint32(54, dataBytes, true);
  for (let i = 0, at = 58; i < stereo.length; i++, at += 4) view.setFloat32(at, stereo[i], true);
  return buffer;
}

// The sample rate and sample kind of a WAV, AIFF or FLAC file, or null for another container:
// { samplesPerSecond, integer, bits }, bits for integer samples only.
export function sniffAudio(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => (at + 4 <= bytes.length ? String.fromCharCode(...bytes.subarray(at, at + 4)) : '');
  if ((tag(0) === 'RIFF' || tag(0) === 'RF64') && tag(8) === 'WAVE') {
    for (let at = 12; at + 8 <= bytes.length;) {
      const size = view.getUint32(at + 4, true);
      if (tag(at) === 'fmt ' && at + 24 <= bytes.length) {
        let format = view.getUint16(at + 8, true);
        if (format === 0xfffe && at + 34 <= bytes.length) format = view.getUint16(at + 32, true);
        return { samplesPerSecond: view.getUint32(at + 12, true), integer: format !== 3, bits: view.getUint16(at + 22, true) };
      }
      at += 8 + size + (size & 1);
    }
    return null;
  }
  if (tag(0) === 'FORM' && (tag(8) === 'AIFF' || tag(8) === 'AIFC')) {
    for (let at = 12; at + 8 <= bytes.length;) {
      const size = view.getUint32(at + 4, false);
      if (tag(at) === 'COMM' && at + 26 <= bytes.length) {
        // An 80-bit extended float: sign and exponent, then a 64-bit mantissa with its integer bit.
        const exponent = (view.getUint16(at + 16, false) & 0x7fff) - 16383;
        const mantissa = view.getUint32(at + 18, false) * 2 ** 32 + view.getUint32(at + 22, false);
        const compression = tag(8) === 'AIFC' && at + 30 <= bytes.length ? tag(at + 26) : 'NONE';
        return {
          samplesPerSecond: Math.round(mantissa * 2 ** (exponent - 63)),
          integer: !/^fl/i.test(compression),
          bits: view.getUint16(at + 14, false),
        };
      }
      at += 8 + size + (size & 1);
    }
    return null;
  }
  if (tag(0) === 'fLaC' && bytes.length >= 42) {
    // STREAMINFO: after the block and frame sizes, 20 bits of rate, 3 of channels, 5 of bits.
    const word = view.getUint32(18, false);
    return { samplesPerSecond: word >>> 12, integer: true, bits: ((word >>> 4) & 31) + 1 };
  }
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
