// Numbers as the page writes them: round ticks for axes and the colour
// bar, and values with as many digits as they are worth.

// Round values from low to high, about `count` steps apart, for the labels
// of an axis or the colour bar; steps of at least `smallestStep` (1 where
// the values are whole samples, so that no two labels read the same).
export function niceTicks(low, high, count, smallestStep = 0) {
  const raw = Math.max((high - low) / count, Number.MIN_VALUE);
  const power = 10 ** Math.floor(Math.log10(raw));
  // The round step that gives the number of ticks nearest to the count.
  const candidates = [1, 2, 5, 10].map((m) => m * power).filter((s) => s >= smallestStep * (1 - 1e-9));
  const step = candidates.length === 0
    ? smallestStep
    : candidates.reduce((best, s) => (Math.abs(Math.log(raw / s)) < Math.abs(Math.log(raw / best)) ? s : best));
  const values = [];
  // Multiples of the step, not a running sum, so that no rounding error
  // builds up from tick to tick.
  for (let i = Math.ceil(low / step - 1e-9); i * step <= high + step * 1e-9; i++) {
    values.push(i * step === 0 ? 0 : i * step);
  }
  return { step, values };
}

// A tick's label: the decimals its step needs, no more; steps too large or
// too small for that are written with a power of ten, all alike.
export function formatTick(value, step) {
  if (step >= 1e5 || step < 1e-4) {
    if (value === 0) {
      return '0';
    }
    const decimals = Math.floor(Math.log10(Math.abs(value)) + 1e-9) - Math.floor(Math.log10(step) + 1e-9);
    return value.toExponential(Math.max(0, Math.min(6, decimals))).replace('e+', 'e');
  }
  return value.toFixed(Math.max(0, Math.min(10, Math.ceil(-Math.log10(step) - 1e-9))));
}

// A value read out: whole samples as they are, others with four
// significant digits (whole numbers from 1000 on), and NaN as not measured.
export function formatValue(value, whole = false) {
  if (Number.isNaN(value)) {
    return 'not measured';
  }
  if (whole || Number.isInteger(value)) {
    return String(value);
  }
  const size = Math.abs(value);
  if (size >= 1e7 || size < 1e-4) {
    return value.toExponential(3);
  }
  if (size >= 1000) {
    return String(Math.round(value));
  }
  return value.toFixed(Math.min(3 - Math.floor(Math.log10(size)), 7));
}
