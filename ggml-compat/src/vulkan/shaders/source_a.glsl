// Source a (binding 0) of the type named by A_F32, A_F16, A_Q8_0, A_Q4_0 or A_Q4_K, read as floats.
// Plain types: load_a(word index). Quantised types: load_a_row(row start in words, element k),
// following the block layouts (Q8_0: half d, 32 int8; Q4_0: half d, 16 bytes of nibbles, the
// low ones elements 0-15 and the high ones 16-31, each less 8; Q4_K: half d, half dmin, 12 bytes of
// six-bit scales and mins, 128 bytes of nibbles).
#if defined(A_F32)
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
float load_a(uint i) { return a[i]; }
float load_a_row(uint row, uint k) { return a[row + k]; }
#elif defined(A_F16)
layout(std430, binding = 0) readonly buffer SourceA { float16_t a[]; };
float load_a(uint i) { return float(a[i]); }
float load_a_row(uint row, uint k) { return float(a[row + k]); }
#elif defined(A_Q8_0)
layout(std430, binding = 0) readonly buffer SourceA { uint16_t a[]; };
float load_a_row(uint row, uint k) {
  const uint block = row + (k / 32) * 17;
  const float d = unpackHalf2x16(uint(a[block])).x;
  const uint j = k % 32;
  const uint pair = uint(a[block + 1 + j / 2]);
  const int q = int(bitfieldExtract(pair, int(8 * (j % 2)), 8) << 24) >> 24;
  return d * float(q);
}
#elif defined(A_Q4_0)
layout(std430, binding = 0) readonly buffer SourceA { uint16_t a[]; };
float load_a_row(uint row, uint k) {
  const uint block = row + (k / 32) * 9;
  const float d = unpackHalf2x16(uint(a[block])).x;
  const uint j = k % 32;
  const uint pair = uint(a[block + 1 + (j % 16) / 2]);
  const uint qbyte = bitfieldExtract(pair, int(8 * (j % 2)), 8);
  const uint q = j < 16 ? (qbyte & 15) : (qbyte >> 4);
  return d * (float(q) - 8.0);
}
#elif defined(A_Q4_K)
layout(std430, binding = 0) readonly buffer SourceA { uint a[]; };
uint byte_a(uint block, uint i) { return bitfieldExtract(a[block + i / 4], int(8 * (i % 4)), 8); }
float load_a_row(uint row, uint k) {
  const uint block = row + (k / 256) * 36;
  const vec2 dm = unpackHalf2x16(a[block]);
  const uint e = k % 256;
  const uint chunk = e / 64;
  const bool high = (e % 64) >= 32;
  const uint j = 2 * chunk + (high ? 1 : 0);
  uint sc;
  uint m;
  if (j < 4) {
    sc = byte_a(block, 4 + j) & 63;
    m = byte_a(block, 4 + j + 4) & 63;
  } else {
    sc = (byte_a(block, 4 + j + 4) & 15) | ((byte_a(block, 4 + j - 4) >> 6) << 4);
    m = (byte_a(block, 4 + j + 4) >> 4) | ((byte_a(block, 4 + j) >> 6) << 4);
  }
  const uint qbyte = byte_a(block, 16 + 32 * chunk + e % 32);
  const uint q = high ? (qbyte >> 4) : (qbyte & 15);
  return dm.x * float(sc) * float(q) - dm.y * float(m);
}
#endif
