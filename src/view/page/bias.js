// The bias of the CITS images: the first and the last image's bias in
// volts, swept in equal steps between them. Typed in by the user, kept in
// the page's address, or given by the server.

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

// Volts as a decimal number without an exponent, as the fields take them.
export function voltsText(volts) {
  const text = String(volts);
  return text.includes('e') ? volts.toFixed(12).replace(/\.?0+$/, '') : text;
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

// The bias in the page's address, `bias=FIRST,LAST` (an empty value: no
// bias): { first, last } as texts, or null when the address names none.
export function biasInAddress(search) {
  for (const part of search.replace(/^\?/, '').split('&')) {
    if (part.startsWith('bias=')) {
      const value = decodeURIComponent(part.slice(5));
      const comma = value.indexOf(',');
      return comma < 0 ? { first: value, last: '' } : { first: value.slice(0, comma), last: value.slice(comma + 1) };
    }
  }
  return null;
}

// The address's query with the bias set to the texts (both empty: no
// bias), every other part of it (the token among them) as it was.
export function searchWithBias(search, first, last) {
  const parts = search.replace(/^\?/, '').split('&').filter((part) => part !== '' && !part.startsWith('bias='));
  const value = first === '' && last === '' ? '' : `${encodeURIComponent(first)},${encodeURIComponent(last)}`;
  parts.push(`bias=${value}`);
  return `?${parts.join('&')}`;
}
