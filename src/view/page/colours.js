// Colour maps and contrast: a value becomes a colour between the low and
// the high end of the contrast.

// viridis, in 16 steps between which colours are interpolated.
const viridis = [
  [68, 1, 84], [72, 26, 108], [71, 47, 125], [65, 68, 135], [57, 86, 140], [49, 104, 142],
  [42, 120, 142], [35, 136, 142], [31, 152, 139], [34, 168, 132], [53, 183, 121], [84, 197, 104],
  [122, 209, 81], [165, 219, 54], [210, 226, 27], [253, 231, 37],
];

export const missingColour = [208, 32, 111];

// 256 colours of the map, as [r, g, b].
export function colourTable(name) {
  const table = [];
  for (let i = 0; i < 256; i++) {
    if (name === 'viridis') {
      const at = (i / 255) * (viridis.length - 1);
      const low = Math.floor(at);
      const high = Math.min(low + 1, viridis.length - 1);
      const f = at - low;
      table.push(viridis[low].map((c, j) => Math.round(c + (viridis[high][j] - c) * f)));
    } else {
      table.push([i, i, i]);
    }
  }
  return table;
}

// The low and high end of the contrast from the measured values: their
// range, or their 1st and 99th percentiles.
export function contrastRange(values, measured, mode) {
  if (measured === 0) {
    return [0, 1];
  }
  let low;
  let high;
  if (mode === 'percentiles') {
    const sorted = Int32Array.from(values.subarray(0, measured)).sort();
    low = sorted[Math.floor(0.01 * (measured - 1))];
    high = sorted[Math.ceil(0.99 * (measured - 1))];
  } else {
    low = Infinity;
    high = -Infinity;
    for (let i = 0; i < measured; i++) {
      low = Math.min(low, values[i]);
      high = Math.max(high, values[i]);
    }
  }
  return high > low ? [low, high] : [low, low + 1];
}

// Round values from low to high, about `count` steps apart, for the labels
// of an axis or the colour bar; steps of at least `smallestStep` (1 where
// the values are whole samples, so that no two labels read the same).
export function niceTicks(low, high, count, smallestStep = 0) {
  const raw = Math.max((high - low) / count, smallestStep, Number.MIN_VALUE);
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw) ?? raw;
  const ticks = [];
  for (let v = Math.ceil(low / step) * step; v <= high + step * 1e-9; v += step) {
    ticks.push(v);
  }
  return ticks;
}

export function formatValue(value) {
  return Math.abs(value) >= 100 || Number.isInteger(value) ? String(Math.round(value)) : value.toFixed(2);
}
