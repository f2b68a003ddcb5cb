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

// The sample rate and sample kind of a WAV, AIFF or FLAC file, or null for another container.
// `integer` files are read as whole 16-bit steps (a decoder's 1.0 is 32768 of them), float files
// with 1.0 as full scale (32767), as the command-line render reads them.
export function sniffAudio(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => (at + 4 <= bytes.length ? String.fromCharCode(...bytes.subarray(at, at + 4)) : '');
  if ((tag(0) === 'RIFF' || tag(0) === 'RF64') && tag(8) === 'WAVE') {
    for (let at = 12; at + 8 <= bytes.length;) {
      const size = view.getUint32(at + 4, true);
      if (tag(at) === 'fmt ' && at + 24 <= bytes.length) {
        let format = view.getUint16(at + 8, true);
        if (format === 0xfffe && at + 34 <= bytes.length) format = view.getUint16(at + 32, true);
        return { samplesPerSecond: view.getUint32(at + 12, true), integer: format !== 3 };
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
        return { samplesPerSecond: Math.round(mantissa * 2 ** (exponent - 63)), integer: !/^fl/i.test(compression) };
      }
      at += 8 + size + (size & 1);
    }
    return null;
  }
  if (tag(0) === 'fLaC' && bytes.length >= 42) {
    // STREAMINFO: the rate is the 20 bits after the block and frame sizes.
    return { samplesPerSecond: (view.getUint32(18, false) >>> 12), integer: true };
  }
  return null;
}
