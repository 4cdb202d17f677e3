// Colour maps and contrast: a value becomes a colour between the low and
// the high end of the contrast.

// Each map as a few colours from its low end to its high end, between
// which colours are interpolated.
const stops = {
  // matplotlib's viridis and inferno (van der Walt and Smith), 16 steps of their 256.
  viridis: [
    [68, 1, 84], [72, 26, 108], [71, 47, 125], [65, 68, 135], [57, 86, 140], [49, 104, 142],
    [42, 120, 142], [35, 136, 142], [31, 152, 139], [34, 168, 132], [53, 183, 121], [84, 197, 104],
    [122, 209, 81], [165, 219, 54], [210, 226, 27], [253, 231, 37],
  ],
  inferno: [
    [0, 0, 4], [12, 8, 38], [36, 12, 79], [66, 10, 104], [93, 18, 110], [120, 28, 109],
    [147, 38, 103], [174, 48, 92], [199, 62, 76], [221, 81, 58], [237, 105, 37], [248, 133, 15],
    [252, 165, 10], [250, 198, 45], [242, 230, 97], [252, 255, 164],
  ],
  // ColorBrewer's RdBu of 11 classes (Brewer), from blue to red: for signed
  // values with the contrast symmetric about zero, which is then white.
  diverging: [
    [5, 48, 97], [33, 102, 172], [67, 147, 195], [146, 197, 222], [209, 229, 240], [247, 247, 247],
    [253, 219, 199], [244, 165, 130], [214, 96, 77], [178, 24, 43], [103, 0, 31],
  ],
};

// The maps the page offers, in the order of its menus.
export const colourMaps = ['grey', 'viridis', 'inferno', 'diverging'];

export const missingColour = [208, 32, 111];

// 256 colours of the map, as [r, g, b]; grey for a name it does not know.
export function colourTable(name) {
  const table = [];
  const steps = stops[name];
  for (let i = 0; i < 256; i++) {
    if (steps) {
      const at = (i / 255) * (steps.length - 1);
      const low = Math.floor(at);
      const high = Math.min(low + 1, steps.length - 1);
      const f = at - low;
      table.push(steps[low].map((c, j) => Math.round(c + (steps[high][j] - c) * f)));
    } else {
      table.push([i, i, i]);
    }
  }
  return table;
}

// The ways of setting the contrast: the 1st to the 99th percentile of the
// values, their whole range, symmetric about zero (to the 99th percentile
// of their sizes), or the two ends typed in.
export const contrasts = ['percentiles', 'range', 'symmetric', 'manual'];

// The value at share p (0 to 1) of the sorted values, rounded outwards:
// the 99th percentile of few values is the highest.
function percentile(sorted, p) {
  return sorted[p < 0.5 ? Math.floor(p * (sorted.length - 1)) : Math.ceil(p * (sorted.length - 1))];
}

// The low and high end of the contrast from the measured (not NaN) values
// and the colours chosen, { contrast, low, high } (the ends of a manual
// contrast); low < high.
export function contrastRange(values, { contrast, low: lowest, high: highest }) {
  if (contrast === 'manual' && lowest < highest) {
    return [lowest, highest];
  }
  const measured = values.filter((v) => !Number.isNaN(v));
  if (measured.length === 0) {
    return contrast === 'symmetric' ? [-1, 1] : [0, 1];
  }
  let low;
  let high;
  if (contrast === 'symmetric') {
    // A typed array sorts by number.
    const size = percentile(measured.map(Math.abs).sort(), 0.99);
    return size > 0 ? [-size, size] : [-1, 1];
  }
  if (contrast === 'range') {
    low = Infinity;
    high = -Infinity;
    for (const v of measured) {
      low = Math.min(low, v);
      high = Math.max(high, v);
    }
  } else {
    measured.sort();
    low = percentile(measured, 0.01);
    high = percentile(measured, 0.99);
  }
  return high > low ? [low, high] : [low, low + 1];
}
