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

// The low and high end of the contrast from the measured (not NaN) values:
// their range, or their 1st and 99th percentiles.
export function contrastRange(values, mode) {
  const measured = values.filter((v) => !Number.isNaN(v));
  if (measured.length === 0) {
    return [0, 1];
  }
  let low;
  let high;
  if (mode === 'percentiles') {
    // A typed array sorts by number.
    measured.sort();
    low = measured[Math.floor(0.01 * (measured.length - 1))];
    high = measured[Math.ceil(0.99 * (measured.length - 1))];
  } else {
    low = Infinity;
    high = -Infinity;
    for (const v of measured) {
      low = Math.min(low, v);
      high = Math.max(high, v);
    }
  }
  return high > low ? [low, high] : [low, low + 1];
}
