import { describe, expect, it } from 'vitest';
import { barWidth, formatBytes, formatPercent, memoryPercent, statusLine } from '../../../src/shell/sidebar/format';

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

describe('performance figures', () => {
  it.each([
    { bytes: undefined, shown: '0 MB' },
    { bytes: 0, shown: '0 MB' },
    { bytes: -5, shown: '0 MB' },
    { bytes: Number.NaN, shown: '0 MB' },
    { bytes: 1.4 * MIB, shown: '1 MB' },
    { bytes: 1.6 * MIB, shown: '2 MB' },
    { bytes: GIB - 1, shown: '1024 MB' },
    { bytes: GIB, shown: '1.0 GB' },
    { bytes: 9.96 * GIB, shown: '10.0 GB' },
    { bytes: 10 * GIB, shown: '10 GB' },
    { bytes: 15.6 * GIB, shown: '16 GB' },
  ])('$bytes bytes read $shown', ({ bytes, shown }) => {
    expect(formatBytes(bytes)).toBe(shown);
  });

  it.each([
    { value: undefined, shown: '0%' },
    { value: Number.NaN, shown: '0%' },
    { value: -3, shown: '0.0%' },
    { value: 0, shown: '0.0%' },
    { value: 9.94, shown: '9.9%' },
    { value: 10, shown: '10%' },
    { value: 75.5, shown: '76%' },
    { value: 180, shown: '180%' },
  ])('$value per cent reads $shown', ({ value, shown }) => {
    expect(formatPercent(value)).toBe(shown);
  });

  it.each([
    { name: 'below the sliver', percent: 0.5, width: 2 },
    { name: 'inside', percent: 42, width: 42 },
    { name: 'past the track', percent: 250, width: 100 },
    { name: 'not a number', percent: Number.NaN, width: 2 },
    { name: 'memory with no total', percent: memoryPercent(5 * GIB, 0), width: 2 },
    { name: 'memory half used', percent: memoryPercent(4 * GIB, 8 * GIB), width: 50 },
  ])('a bar $name is $width% wide', ({ percent, width }) => {
    expect(barWidth(percent)).toBe(width);
  });

  it.each([
    { locale: 'en-US', words: 1_234_567, streak: 4, line: '1,234,567 words · 4d streak' },
    { locale: 'de-DE', words: 1_234_567, streak: 0, line: '1.234.567 words · 0d streak' },
    { locale: 'en-US', words: undefined, streak: undefined, line: '0 words · 0d streak' },
  ])('the status line in $locale', ({ locale, words, streak, line }) => {
    expect(statusLine(words, streak, locale)).toBe(line);
  });
});
