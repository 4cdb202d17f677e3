// The page's calibrations, each typed in by the user, kept in the page's
// address (see address.js), or given by the server: the bias of the CITS
// images (the first and the last image's bias in volts, swept in equal
// steps between them), and the scan size (the image's width and height in nm).

// A decimal number as the server reads volts: a sign, digits and at most
// one point, no exponent, not too long to stay exact.
const voltsPattern = /^[+-]?(\d+\.?\d*|\.\d+)$/;

function parseVolts(text) {
  return text.length <= 24 && voltsPattern.test(text) ? Number(text) : null;
}

// The bias from the two texts: { bias: { first, last } or null, problem }
// where problem says in a few words why texts that are not both empty give
// no bias.
export function readBias(firstText, lastText) {
  const first = firstText.trim();
  const last = lastText.trim();
  if (first === '' && last === '') {
    return { bias: null, problem: '' };
  }
  if (first === '' || last === '') {
    return { bias: null, problem: 'Give the bias of the first and of the last image' };
  }
  for (const text of [first, last]) {
    if (parseVolts(text) === null) {
      return { bias: null, problem: `Not a bias in volts: "${text.slice(0, 30)}"` };
    }
  }
  if (parseVolts(first) === parseVolts(last)) {
    return { bias: null, problem: 'The first and the last bias are the same' };
  }
  return { bias: { first, last, firstVolts: parseVolts(first), lastVolts: parseVolts(last) }, problem: '' };
}

// A number as a decimal without an exponent, as the fields take them.
export function decimalText(value) {
  const text = String(value);
  return text.includes('e') ? value.toFixed(12).replace(/\.?0+$/, '') : text;
}

// A length in nm as the server reads it: digits and at most one point,
// more than zero.
const lengthPattern = /^(\d+\.?\d*|\.\d+)$/;

function parseLength(text) {
  return text.length <= 24 && lengthPattern.test(text) && Number(text) > 0 ? Number(text) : null;
}

// The scan size from the two texts: { scanSize: { width, height (texts),
// widthNm, heightNm } or null, problem } where problem says in a few words
// why texts that are not both empty give no scan size.
export function readScanSize(widthText, heightText) {
  const width = widthText.trim();
  const height = heightText.trim();
  if (width === '' && height === '') {
    return { scanSize: null, problem: '' };
  }
  if (width === '' || height === '') {
    return { scanSize: null, problem: 'Give the width and the height of the scan' };
  }
  for (const text of [width, height]) {
    if (parseLength(text) === null) {
      return { scanSize: null, problem: `Not a length in nm above 0: "${text.slice(0, 30)}"` };
    }
  }
  return { scanSize: { width, height, widthNm: parseLength(width), heightNm: parseLength(height) }, problem: '' };
}

// The step of bias from one image to the next, in volts (0 for one image).
export function voltsPerImage(bias, images) {
  return images < 2 ? 0 : (bias.lastVolts - bias.firstVolts) / (images - 1);
}

export function imageBias(bias, images, k) {
  return bias.firstVolts + k * voltsPerImage(bias, images);
}

// Millivolts where the sweep stays within a volt, else volts.
export function biasUnit(bias) {
  return Math.max(Math.abs(bias.firstVolts), Math.abs(bias.lastVolts)) < 1
    ? { name: 'mV', perVolt: 1000 }
    : { name: 'V', perVolt: 1 };
}

// Image k's bias in the unit of the sweep, with the decimals that tell one
// image's from the next one's: "-172.4 mV".
export function formatBias(bias, images, k) {
  const unit = biasUnit(bias);
  const step = Math.abs(voltsPerImage(bias, images)) * unit.perVolt;
  const decimals = step > 0 ? Math.max(0, Math.min(6, Math.ceil(-Math.log10(step) - 1e-9) + 1)) : 3;
  const value = imageBias(bias, images, k) * unit.perVolt;
  // No "-0.0" for the image at zero bias.
  const text = value.toFixed(decimals);
  return `${Number(text) === 0 ? text.replace(/^-/, '') : text} ${unit.name}`;
}
