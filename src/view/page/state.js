// The page's state, in one store: read as `state.k`, written only with
// set(), which tells the modules that subscribed to the parts changed.
// Every part has one owner, the only module that sets it; the others read
// it and redraw themselves when it changes. The user's choices (marked
// "in the address") are set by their owners and by address.js alone,
// which restores them from the page's address at the start and on Back
// and Forward.
import { biasUnit, formatBias, imageBias, voltsPerImage } from './bias.js';

// The colours of each kind of values a panel shows, at first: the
// differences of images, signed, in blue, white at zero and red; the
// others from dark to light over the 1st to the 99th percentile of their
// values. low and high are the ends of a manual contrast, in the unit
// shown, else null. Each kind keeps its own, since the ends of one (counts)
// mean nothing for another (counts per volt).
const greys = Object.freeze({ map: 'grey', contrast: 'percentiles', low: null, high: null });
export const defaultColours = Object.freeze({
  image: greys,       // the image panel: image k
  difference: Object.freeze({ map: 'diverging', contrast: 'symmetric', low: null, high: null }), // k minus another
  slope: greys,       // the slope map
  mean: greys,        // the window-mean map
  cut: greys,         // the line cut of the images' values
  cutSlope: greys,    // of their slopes
  cutMean: greys,     // of their window means
  fourier: greys,     // the Fourier view
  peak: greys,        // the peak map
  gap: greys,         // the gap map
  qcut: greys,        // the dispersion cut along a line on the Fourier view
});

// The Fourier view's transform at first: no window, no symmetry, no mirror.
export const defaultFourierOptions = Object.freeze({ apodise: 'none', symmetry: 1, mirror: false });

const parts = {
  // main.js, the page's start and its look at the growing file:
  dataSet: null,      // /api/dataset's answer
  // main.js, the controls (the user's choices, in the address but hover and draft):
  k: 0,               // the CITS image wanted
  view: {             // a group: set({ view: { mode } }) changes its mode alone
    mode: 'image',    // image | minus | conductance | slope | mean | peak | gap
    minus: 0,         // the image subtracted in the minus view
    window: 5,        // half-width of the window of slopes and means (and of peak and gap maps)
    peakFirst: 0,     // the images a peak is looked for in: peakFirst to peakLast
    peakLast: null,   // (null: the last image)
    gapCentre: null,  // the image a gap is looked for about (null: the middle one)
    gapRange: 20,     // and how many images either side
  },
  bias: null,         // { first, last (texts), firstVolts, lastVolts }, or null
  scanSize: null,     // { width, height (texts), widthNm, heightNm }: the image's size, or null
  spectrumArea: null, // the area whose spectrum is wanted, { x, y, width, height, whole }
  hover: null,        // the pixel under the mouse, { x, y }
  drawMode: 'point',  // what a click or drag on the image does: point (a spectrum) | line (a line cut)
  draft: null,        // what a drag on the image draws until let go: { area } or { line }
  line: null,         // the line of the cut, { x0, y0, x1, y1 } (its ends' pixels)
  fourier: false,     // the Fourier view shown
  fourierOptions: defaultFourierOptions, // its transform: { apodise (none | hann),
                      // symmetry (1, 2, 3, 4, 6: the rotations averaged), mirror (across u) }
  qDrawMode: 'pan',   // what a plain drag on the Fourier view does: pan | line (a dispersion cut)
  // colour-controls.js, each panel's colour controls (in the address):
  colours: { ...defaultColours }, // a group: each member { map, contrast, low, high } (see colours.js)
  // image-panel.js:
  shown: null,        // what the image panel draws: { k, request, values (NaN where not
                      // measured), whole (whole samples), missing (how many NaN) }
  // spectrum-panel.js:
  spectrum: null,     // { area, window, values, slopes } as plotted
  // kept.js, with its keep and remove buttons (in the address):
  kept: [],           // spectra kept beside the current one: { area, colour, values, slopes }
                      // (values and slopes null until fetched)
  // linecut-panel.js:
  lineCut: null,      // the cut as drawn: { line, cut (its request), points, images, values }
  lineCutHover: null, // the cut's point under the mouse, or null
  // fourier-panel.js:
  fourierShown: null, // what it draws: { k, request, options, address, dataSet, magnitudes, logs }
  // qcut-panel.js, with drags on the Fourier view (in the address but the draft):
  qLine: null,        // the line on the Fourier view, { i0, j0, i1, j1 } (its ends' columns and rows)
  qDraft: null,       // the line being dragged there, the same way
  qCut: null,         // the cut as drawn: { line, request, address, points, images, values, logs }
  // zoom.js, the wheel, drags, keys and buttons that zoom and pan (in the address):
  zoom: {             // a group: set({ zoom: { image } }) changes the image's alone
    image: null,      // the image panel's: null to fit, else { scale (device pixels per
                      // data pixel), x, y (the data coordinate at the frame's centre,
                      // pixel x spanning x to x + 1) }
    fourier: null,    // the Fourier view's, the same way
  },
};

// Parts whose own parts set() merges and tells apart ('view.mode').
const groups = new Set(['view', 'zoom', 'colours']);

// Frozen as they are set, and read through a proxy that takes no writes,
// so that a module writing the state by hand fails at once instead of
// leaving the panels that read it behind.
function frozen(value) {
  const plain = value !== null && typeof value === 'object'
    && (Array.isArray(value) || Object.getPrototypeOf(value) === Object.prototype);
  return plain ? Object.freeze(value) : value;
}

const current = {};
for (const [key, value] of Object.entries(parts)) {
  current[key] = frozen(groups.has(key) ? { ...value } : value);
}

export const state = new Proxy(current, {
  set: () => false,
  deleteProperty: () => false,
  defineProperty: () => false,
});

const subscribers = [];

function known(path) {
  const [key, member, more] = path.split('.');
  return key in current && more === undefined
    && (member === undefined || (groups.has(key) && member in current[key]));
}

// Calls callback(changed) after every set() that changed one of the keys:
// a part ('view', 'line') or a part of a group ('view.mode'); `changed`
// holds the paths changed. Returns the function that ends the subscription.
export function subscribe(keys, callback) {
  for (const key of keys) {
    if (!known(key)) {
      throw new Error(`No part ${key} in the page's state`);
    }
  }
  const subscriber = { keys, callback };
  subscribers.push(subscriber);
  return () => {
    const at = subscribers.indexOf(subscriber);
    if (at >= 0) {
      subscribers.splice(at, 1);
    }
  };
}

// Merges the changes into the state: a part is replaced, a group's parts
// named are. A value the same as before (===) changes nothing. Tells each
// subscriber once, after all changes are in; returns a promise of what
// the subscribers started (a fetch, a drawing) being done.
export function set(changes) {
  for (const [key, value] of Object.entries(changes)) {
    const paths = groups.has(key) ? Object.keys(value).map((member) => `${key}.${member}`) : [key];
    const wrong = key in current ? paths.find((path) => !known(path)) : key;
    if (wrong !== undefined) {
      throw new Error(`No part ${wrong} in the page's state`);
    }
  }
  const changed = new Set();
  for (const [key, value] of Object.entries(changes)) {
    if (groups.has(key)) {
      const members = Object.keys(value).filter((member) => current[key][member] !== value[member]);
      if (members.length > 0) {
        const merged = Object.fromEntries(members.map((member) => [member, frozen(value[member])]));
        current[key] = Object.freeze({ ...current[key], ...merged });
        changed.add(key);
        members.forEach((member) => changed.add(`${key}.${member}`));
      }
    } else if (current[key] !== value) {
      current[key] = frozen(value);
      changed.add(key);
    }
  }
  if (changed.size === 0) {
    return Promise.resolve();
  }
  // A subscriber that ends its subscription meanwhile leaves the others in place.
  const work = subscribers.slice()
    .filter(({ keys }) => keys.some((key) => changed.has(key)))
    .map(({ callback }) => callback(changed));
  return Promise.all(work).then(() => {});
}

// The page's bias as the interface takes it, "FIRST,LAST", or null.
// '' where the page has none but the server has one (which it would use),
// null where neither has one.
export function biasText() {
  if (state.bias) {
    return `${state.bias.first},${state.bias.last}`;
  }
  return state.dataSet.bias ? '' : null;
}

// The page's scan size as the interface takes it, "WIDTH,HEIGHT"; '' or
// null for none, as for the bias.
export function scanSizeText() {
  if (state.scanSize) {
    return `${state.scanSize.width},${state.scanSize.height}`;
  }
  return state.dataSet.scan_size_nm ? '' : null;
}

// The page's bias and scan size, for the files downloaded to carry them.
export function calibration() {
  return { bias: biasText(), scanSize: scanSizeText() };
}

// The request for what the view shows at image k: k + 1 minus k in the
// conductance view. A slope map is asked for with the page's bias, which
// makes the server give its slopes per volt.
export function requestOf(k) {
  const { mode, minus, window } = state.view;
  switch (mode) {
    case 'conductance': return { kind: 'image', k: k + 1, minus: k };
    case 'minus': return { kind: 'image', k, minus };
    case 'slope': return { kind: mode, k, window, bias: biasText() };
    case 'mean': return { kind: mode, k, window };
    case 'peak': case 'gap': return { kind: mode, k, window, ...mapRange(), bias: biasText() };
    default: return { kind: 'image', k, minus: null };
  }
}

// The images a peak or a gap map is made over, for the view: { first, last }
// for a peak, { centre, range } for a gap, the defaults made numbers.
export function mapRange(view = state.view, images = state.dataSet.images) {
  if (view.mode === 'peak') {
    return { first: view.peakFirst, last: view.peakLast ?? images - 1 };
  }
  return { centre: view.gapCentre ?? Math.floor((images - 1) / 2), range: view.gapRange };
}

// Whether a view's map is made for one image (the image, a difference, a
// slope, a mean), not over many (a peak, a gap).
export function perImage(mode = state.view.mode) {
  return mode !== 'peak' && mode !== 'gap';
}

// What the dispersion cut shows in this view: every image's Fourier view
// (of its value, difference, slope or mean); in the peak and gap views,
// which are no view of an image, the images' values.
export function qCutRequest() {
  const { mode, minus, window } = state.view;
  switch (mode) {
    case 'minus': return { kind: 'value', minus };
    case 'conductance': return { kind: mode };
    case 'slope': return { kind: mode, window, bias: biasText() };
    case 'mean': return { kind: mode, window };
    default: return { kind: 'value' };
  }
}

// What the values of a peak or gap map that the server gave are, asked
// for with the bias `sent`: biases in volts, else image numbers.
export function placeAnswer(sent) {
  return sent ? { unit: 'V', whole: false } : { unit: 'images', whole: false };
}

// What the line cut shows in this view: the images' values in the image
// and difference views, the slopes (asked for with the page's bias) or
// means in those views.
export function lineCutRequest() {
  const { mode, window } = state.view;
  if (mode === 'slope') {
    return { kind: mode, window, bias: biasText() };
  }
  return mode === 'mean' ? { kind: mode, window } : { kind: 'value' };
}

// What the slopes of a map or a line cut that the server gave are, asked
// for with the bias `sent` (a text, '' or null for none): { name, unit, scale }
// with the scale from them to the unit shown. Asked with a bias, the server
// gives slopes per volt; asked with none, per image step.
export function slopeAnswer(sent) {
  return sent
    ? { name: 'dI/dV', unit: 'counts/V', scale: 1 }
    : { name: 'slope', unit: 'counts/image', scale: 1 };
}

// The member of state.colours that the image panel draws a view in: both
// difference views share theirs.
export function imageColourSlot(mode) {
  return mode === 'minus' || mode === 'conductance' ? 'difference' : mode;
}

// The member of state.colours that the line cut is drawn in, for the kind
// of its values ('value', 'slope' or 'mean', see lineCutRequest) or the
// view mode that asks for them.
export function cutColourSlot(kind) {
  return { slope: 'cutSlope', mean: 'cutMean' }[kind] ?? 'cut';
}

// The last image the view can show: in the conductance view, the last but
// one (k + 1 minus k).
export function lastImage(mode = state.view.mode) {
  const images = state.dataSet.images;
  return mode === 'conductance' ? Math.max(images - 2, 0) : images - 1;
}

export function pixelCount() {
  return state.dataSet.columns * state.dataSet.rows;
}

// The factor from a slope per image step to one per volt, or null without
// a bias (or with a single image, which has no step).
export function perVolt() {
  if (!state.bias || state.dataSet.images < 2) {
    return null;
  }
  return 1 / voltsPerImage(state.bias, state.dataSet.images);
}

// Image k's number with its bias where there is one: "image 7 · -172.4 mV".
export function imageName(k) {
  return state.bias ? `image ${k} · ${formatBias(state.bias, state.dataSet.images, k)}` : `image ${k}`;
}

// The horizontal axis of the spectra and the line cut: the bias where it is
// known (in mV or V), else the image number; `at(k)` is image k's place on
// it. With `half`, the axis reaches half a step beyond the first and the
// last image, for pictures in which every image is a column.
export function imageAxis(half = false) {
  const images = state.dataSet.images;
  if (state.bias && images > 1) {
    const unit = biasUnit(state.bias);
    const at = (k) => imageBias(state.bias, images, k) * unit.perVolt;
    const room = half ? Math.abs(at(1) - at(0)) / 2 : 0;
    return {
      low: Math.min(at(0), at(images - 1)) - room,
      high: Math.max(at(0), at(images - 1)) + room,
      whole: false,
      title: `bias (${unit.name})`,
      at,
    };
  }
  const room = half ? 0.5 : 0;
  return { low: -room, high: Math.max(images - 1, half ? 0 : 1) + room, whole: true, title: 'CITS image', at: (k) => k };
}

// The slope's name, unit and factor from the slope per image step, for
// the spectra, whose slopes the server gives per image step.
export function slopeMeasure() {
  const factor = perVolt();
  return factor === null
    ? { name: 'slope', unit: 'counts/image', factor: 1 }
    : { name: 'dI/dV', unit: 'counts/V', factor };
}

// The size of a pixel in nm, { dx, dy }, where the page has a scan size,
// else null: pixel x's centre lies at (x + 1/2) dx.
export function pixelSize() {
  if (!state.scanSize || !state.dataSet?.columns || !state.dataSet?.rows) {
    return null;
  }
  return { dx: state.scanSize.widthNm / state.dataSet.columns, dy: state.scanSize.heightNm / state.dataSet.rows };
}

// A length in nm with the decimals that tell a pixel's worth: two
// significant digits of the larger pixel side.
export function nmText(nm) {
  const { dx, dy } = pixelSize();
  const decimals = Math.max(0, Math.min(6, Math.ceil(-Math.log10(Math.max(dx, dy)) - 1e-9) + 1));
  const text = nm.toFixed(decimals);
  return Number(text) === 0 ? text.replace(/^-/, '') : text;
}

// Pixel x, y's centre in nm, "(12.66 nm, 6.97 nm)", where the page has a
// scan size, else ''.
export function placeInNm(x, y) {
  const size = pixelSize();
  return size ? `(${nmText((x + 0.5) * size.dx)} nm, ${nmText((y + 0.5) * size.dy)} nm)` : '';
}

// The size of `width` × `height` pixels in nm, "3.13 × 1.56 nm", where the
// page has a scan size, else ''.
export function areaInNm(width, height) {
  const size = pixelSize();
  return size ? `${nmText(width * size.dx)} × ${nmText(height * size.dy)} nm` : '';
}

// The distance from a line's start pixel's centre to pixel x, y's: in nm
// where the page has a scan size, else in pixels.
export function distanceAlong(line, x, y) {
  const size = pixelSize() ?? { dx: 1, dy: 1 };
  return Math.hypot((x - line.x0) * size.dx, (y - line.y0) * size.dy);
}

// A line's length as the page writes it: "13.05 nm", or "41.3 pixels"
// without a scan size.
export function lineLengthText(line) {
  const length = distanceAlong(line, line.x1, line.y1);
  return pixelSize() ? `${nmText(length)} nm` : `${length.toFixed(1)} pixels`;
}

// A spectrum's place, short, as the kept list and the CSV's columns name
// it: "x17 y40" for a pixel, "x10-29 y5-14 mean" for a rectangle.
export function placeName(area) {
  const span = (from, count) => (count === 1 ? `${from}` : `${from}-${from + count - 1}`);
  const place = `x${span(area.x, area.width)} y${span(area.y, area.height)}`;
  return area.width === 1 && area.height === 1 ? place : `${place} mean`;
}

export function sameArea(a, b) {
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}
