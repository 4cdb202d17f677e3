// The page's address: the user's choices kept in its query, so that a
// reload, a bookmark or the address sent to someone with the same data set
// shows the same page. Read at the start, written as the choices change,
// read again on Back and Forward. Each choice is one entry of the table
// below, written as NAME=TEXT where it is not what the page shows at first:
//
//   bias=-0.2,0.2  bias=        the bias of the first and the last image; none
//   scan_size=15,12.5           the scan's width and height in nm
//   view=slope  minus=3  window=8  image=30
//   image_colours=viridis,manual,30000,31000   (map, contrast[, low, high];
//     difference_, slope_, mean_, peak_, gap_, cut_, cut_slope_, cut_mean_,
//     fourier_ and qcut_colours likewise)
//   draw=line                   what a drag on the image draws
//   spectrum=20,15  spectrum=5,6,10,5   the pixel or rectangle whose spectrum is shown
//   line=5,30,40,8              the line cut's line
//   kept=0:10,12;2:5,6,10,5     the kept spectra: colour, pixel or rectangle
//   peak=10,300  gap=200,20     a peak map's images; a gap map's image and range
//   fourier=1                   the Fourier view shown
//   fourier_window=hann  fourier_symmetry=6  fourier_mirror=1   its transform
//   fourier_draw=line           a drag on it draws a q line
//   q_line=120,128,160,128      the q line (columns and rows of the Fourier view)
//   image_zoom=4,20.5,12  fourier_zoom=…   zoom (scale, x, y of the centre)
//
// A value that does not fit the data set (an image past the last, a line
// outside the image) is brought within it or left out, never used as it is.
// A change is a step of the browser's history (Back undoes it), but for the
// zoom, which only changes the step it is in, and for the changes of a
// gesture (the slider dragged, a key held), whose first change alone is a
// step. The token is never in the address (token.js takes it out).
import { decimalText, readBias, readScanSize } from './bias.js';
import { limitText, parseLimit } from './colour-controls.js';
import { colourMaps, contrasts } from './colours.js';
import { palette } from './kept.js';
import { wholeImage } from './spectrum-panel.js';
import {
  biasText, defaultColours, defaultFourierOptions, sameArea, scanSizeText, set, state, subscribe,
} from './state.js';

const modes = ['image', 'minus', 'conductance', 'slope', 'mean', 'peak', 'gap'];
// The views that need two images at the least: a difference of neighbours, slopes.
const twoImages = ['conductance', 'slope', 'peak', 'gap'];

function clamp(value, low, high) {
  return Math.max(low, Math.min(high, value));
}

// Whole numbers separated by commas, as many as `counts` allows, or null.
function wholeNumbers(text, ...counts) {
  const fields = text === null ? [] : text.split(',');
  if (!counts.includes(fields.length) || !fields.every((field) => /^[+-]?\d{1,9}$/.test(field))) {
    return null;
  }
  return fields.map(Number);
}

function wholeWithin(text, low, high, otherwise) {
  const [value] = wholeNumbers(text, 1) ?? [otherwise];
  return clamp(value, low, high);
}

// The last image a view can show: the last but one for k + 1 minus k.
function lastOf(mode, dataSet) {
  return mode === 'conductance' ? Math.max(dataSet.images - 2, 0) : dataSet.images - 1;
}

// "FIRST,LAST": the pair `read(first, last)` makes of it (null where it is
// none); none for an empty text; the server's for none in the address or
// one that is not a pair.
function pairOf(text, server, read) {
  if (text === '') {
    return null;
  }
  if (text !== null) {
    const comma = text.indexOf(',');
    const pair = comma < 0 ? null : read(text.slice(0, comma), text.slice(comma + 1));
    if (pair) {
      return pair;
    }
  }
  return server ? read(decimalText(server[0]), decimalText(server[1])) : null;
}

// An area as written: "x,y" for a pixel, "x,y,width,height" for a rectangle.
function areaText(area) {
  return area.width === 1 && area.height === 1
    ? `${area.x},${area.y}`
    : `${area.x},${area.y},${area.width},${area.height}`;
}

// The area of a text, inside the image (the whole image told as such), or null.
function areaOf(text, dataSet) {
  const numbers = wholeNumbers(text, 2, 4);
  if (!numbers) {
    return null;
  }
  const [x, y, width = 1, height = 1] = numbers;
  if (x < 0 || y < 0 || width < 1 || height < 1 || x + width > dataSet.columns || y + height > dataSet.rows) {
    return null;
  }
  const whole = wholeImage(dataSet);
  return sameArea(whole, { x, y, width, height }) ? whole : { x, y, width, height };
}

function lineOf(text, dataSet) {
  const numbers = wholeNumbers(text, 4);
  if (!numbers) {
    return null;
  }
  const [x0, y0, x1, y1] = numbers;
  const inside = (x, y) => x >= 0 && y >= 0 && x < dataSet.columns && y < dataSet.rows;
  return inside(x0, y0) && inside(x1, y1) ? { x0, y0, x1, y1 } : null;
}

// The kept spectra, "COLOUR:AREA;…" with COLOUR a place in the palette:
// those that fit, each place and colour once. A curve kept already keeps
// its values; the others are fetched by kept.js.
function keptOf(text, dataSet) {
  const kept = [];
  for (const item of (text ?? '').split(';')) {
    const colon = item.indexOf(':');
    const [index] = wholeNumbers(item.slice(0, Math.max(colon, 0)), 1) ?? [-1];
    const colour = palette[index];
    const area = colon < 0 ? null : areaOf(item.slice(colon + 1), dataSet);
    if (!colour || !area || kept.some((curve) => curve.colour === colour || sameArea(curve.area, area))) {
      continue;
    }
    const before = state.kept.find((curve) => curve.colour === colour && sameArea(curve.area, area));
    kept.push(before ?? { area, colour, values: null, slopes: null });
  }
  return kept;
}

function keptText() {
  return state.kept.length === 0
    ? null
    : state.kept.map((curve) => `${palette.indexOf(curve.colour)}:${areaText(curve.area)}`).join(';');
}

// A panel's colours: "MAP,CONTRAST" and a manual contrast's ends.
function coloursText(slot) {
  const colours = state.colours[slot];
  const first = defaultColours[slot];
  const manual = colours.contrast === 'manual' && colours.low < colours.high;
  if (colours.map === first.map && colours.contrast === first.contrast && !manual) {
    return null;
  }
  return manual
    ? `${colours.map},manual,${limitText(colours.low)},${limitText(colours.high)}`
    : `${colours.map},${colours.contrast}`;
}

function coloursOf(text, slot) {
  const first = defaultColours[slot];
  const [map, contrast, ...ends] = (text ?? '').split(',');
  const [low, high] = ends.map(parseLimit);
  // The logarithms of the Fourier view and the dispersion cut have no zero to be symmetric about.
  const offered = slot === 'fourier' || slot === 'qcut' ? contrasts.filter((c) => c !== 'symmetric') : contrasts;
  const colours = {
    map: colourMaps.includes(map) ? map : first.map,
    contrast: offered.includes(contrast) ? contrast : first.contrast,
    low: null,
    high: null,
  };
  if (colours.contrast === 'manual') {
    if (ends.length === 2 && low !== null && low < high) {
      Object.assign(colours, { low, high });
    } else {
      colours.contrast = first.contrast;
    }
  }
  return colours;
}

// A zoom: "SCALE,X,Y", the scale above zero, the centre inside the data.
function zoomText(zoom) {
  if (!zoom) {
    return null;
  }
  const round = (value, digits) => Number(value.toFixed(digits));
  return `${Number(zoom.scale.toPrecision(4))},${round(zoom.x, 2)},${round(zoom.y, 2)}`;
}

function zoomOf(text, dataSet) {
  const [scale, x, y, more] = (text ?? '').split(',').map((field) => (field.trim() === '' ? NaN : Number(field)));
  if (more !== undefined || ![scale, x, y].every(Number.isFinite) || scale <= 0) {
    return null;
  }
  return { scale, x: clamp(x, 0, dataSet.columns), y: clamp(y, 0, dataSet.rows) };
}

const colourEntries = [['image_colours', 'image'], ['difference_colours', 'difference'], ['slope_colours', 'slope'],
  ['mean_colours', 'mean'], ['peak_colours', 'peak'], ['gap_colours', 'gap'], ['cut_colours', 'cut'],
  ['cut_slope_colours', 'cutSlope'], ['cut_mean_colours', 'cutMean'], ['fourier_colours', 'fourier'], ['qcut_colours', 'qcut']].map(([name, slot]) => ({
  name,
  parts: ['colours'],
  write: () => coloursText(slot),
  read: (text) => ({ colours: { [slot]: coloursOf(text, slot) } }),
}));

const zoomEntries = [['image_zoom', 'image'], ['fourier_zoom', 'fourier']].map(([name, panel]) => ({
  name,
  parts: ['zoom'],
  history: 'replace',
  write: () => zoomText(state.zoom?.[panel]),
  read: (text, dataSet) => ({ zoom: { [panel]: zoomOf(text, dataSet) } }),
}));

// Each entry: its name in the query; write() its text for the state (null:
// left out); read(text, dataSet) the changes of the state for its text
// (null when the address has none); the parts of the state it follows; how
// a change of it goes into the history.
const entries = [
  {
    name: 'bias',
    parts: ['bias'],
    write: biasText,
    read: (text, dataSet) => ({ bias: pairOf(text, dataSet.bias, (first, last) => readBias(first, last).bias) }),
  },
  {
    name: 'scan_size',
    parts: ['scanSize'],
    write: scanSizeText,
    read: (text, dataSet) => ({
      scanSize: pairOf(text, dataSet.scan_size_nm, (width, height) => readScanSize(width, height).scanSize),
    }),
  },
  {
    name: 'view',
    parts: ['view'],
    write: () => (state.view.mode === 'image' ? null : state.view.mode),
    read: (text, dataSet) => ({
      view: { mode: modes.includes(text) && (dataSet.images >= 2 || !twoImages.includes(text)) ? text : 'image' },
    }),
  },
  {
    name: 'minus',
    parts: ['view'],
    write: () => (state.view.minus === 0 ? null : String(state.view.minus)),
    read: (text, dataSet) => ({ view: { minus: wholeWithin(text, 0, dataSet.images - 1, 0) } }),
  },
  {
    name: 'window',
    parts: ['view'],
    write: () => (state.view.window === 5 ? null : String(state.view.window)),
    read: (text) => ({ view: { window: wholeWithin(text, 1, 65535, 5) } }),
  },
  {
    // A peak's first and last image, the first not past the last; the
    // last image of the data set left out, as it follows the data set.
    name: 'peak',
    parts: ['view'],
    write: () => {
      const { peakFirst, peakLast } = state.view;
      return peakFirst === 0 && peakLast === null ? null : `${peakFirst},${peakLast ?? ''}`;
    },
    read: (text, dataSet) => {
      const [first, last] = (text ?? '').split(',');
      const end = wholeNumbers(last ?? null, 1) ? wholeWithin(last, 0, dataSet.images - 1, null) : null;
      const start = wholeWithin(first ?? null, 0, end ?? dataSet.images - 1, 0);
      return { view: { peakFirst: start, peakLast: end } };
    },
  },
  {
    name: 'gap',
    parts: ['view'],
    write: () => {
      const { gapCentre, gapRange } = state.view;
      return gapCentre === null && gapRange === 20 ? null : `${gapCentre ?? ''},${gapRange}`;
    },
    read: (text, dataSet) => {
      const [centre, range] = (text ?? '').split(',');
      return {
        view: {
          gapCentre: wholeNumbers(centre ?? null, 1) ? wholeWithin(centre, 0, dataSet.images - 1, null) : null,
          gapRange: wholeWithin(range ?? null, 1, 65535, 20),
        },
      };
    },
  },
  {
    name: 'image',
    parts: ['k'],
    write: () => (state.k === 0 ? null : String(state.k)),
    // Kept within the view's images when both are read (see readAddress).
    read: (text) => ({ k: wholeWithin(text, 0, Number.MAX_SAFE_INTEGER, 0) }),
  },
  ...colourEntries,
  {
    name: 'draw',
    parts: ['drawMode'],
    write: () => (state.drawMode === 'point' ? null : state.drawMode),
    read: (text) => ({ drawMode: text === 'line' ? 'line' : 'point' }),
  },
  {
    name: 'spectrum',
    parts: ['spectrumArea'],
    write: () => (!state.spectrumArea || state.spectrumArea.whole ? null : areaText(state.spectrumArea)),
    read: (text, dataSet) => ({ spectrumArea: areaOf(text, dataSet) ?? wholeImage(dataSet) }),
  },
  {
    name: 'line',
    parts: ['line'],
    write: () => (state.line ? `${state.line.x0},${state.line.y0},${state.line.x1},${state.line.y1}` : null),
    read: (text, dataSet) => ({ line: lineOf(text, dataSet) }),
  },
  { name: 'kept', parts: ['kept'], write: keptText, read: (text, dataSet) => ({ kept: keptOf(text, dataSet) }) },
  {
    name: 'fourier',
    parts: ['fourier'],
    write: () => (state.fourier ? '1' : null),
    read: (text) => ({ fourier: text === '1' }),
  },
  {
    name: 'fourier_window',
    parts: ['fourierOptions'],
    write: () => (state.fourierOptions.apodise === 'hann' ? 'hann' : null),
    read: (text) => ({ fourierOptions: { apodise: text === 'hann' ? 'hann' : 'none' } }),
  },
  {
    name: 'fourier_symmetry',
    parts: ['fourierOptions'],
    write: () => (state.fourierOptions.symmetry === 1 ? null : String(state.fourierOptions.symmetry)),
    read: (text) => ({ fourierOptions: { symmetry: ['2', '3', '4', '6'].includes(text) ? Number(text) : 1 } }),
  },
  {
    name: 'fourier_mirror',
    parts: ['fourierOptions'],
    write: () => (state.fourierOptions.mirror ? '1' : null),
    read: (text) => ({ fourierOptions: { mirror: text === '1' } }),
  },
  {
    name: 'fourier_draw',
    parts: ['qDrawMode'],
    write: () => (state.qDrawMode === 'line' ? 'line' : null),
    read: (text) => ({ qDrawMode: text === 'line' ? 'line' : 'pan' }),
  },
  {
    name: 'q_line',
    parts: ['qLine'],
    write: () => (state.qLine ? `${state.qLine.i0},${state.qLine.j0},${state.qLine.i1},${state.qLine.j1}` : null),
    read: (text, dataSet) => {
      const line = lineOf(text, dataSet);
      return { qLine: line && { i0: line.x0, j0: line.y0, i1: line.x1, j1: line.y1 } };
    },
  },
  ...zoomEntries,
];

// The query's parts by name, each decoded, the first of a name winning.
function queryOf(search) {
  const query = new Map();
  for (const part of search.replace(/^\?/, '').split('&')) {
    const equals = part.indexOf('=');
    const name = equals < 0 ? part : part.slice(0, equals);
    if (name === '' || query.has(name)) {
      continue;
    }
    try {
      query.set(name, decodeURIComponent(equals < 0 ? '' : part.slice(equals + 1)));
    } catch {
      // Not encoded as it should be: as if it were not there.
    }
  }
  return query;
}

// Changes merged into others, groups (view, colours, zoom) member by member.
function merge(changes, more) {
  for (const [key, value] of Object.entries(more)) {
    const group = value !== null && typeof value === 'object' && !Array.isArray(value)
      && ['view', 'colours', 'zoom', 'fourierOptions'].includes(key);
    changes[key] = group ? { ...changes[key], ...value } : value;
  }
  return changes;
}

function textsOfState() {
  return new Map(entries.map((entry) => [entry.name, entry.write()]));
}

// The changes of the state the address asks for, for the data set: all
// of them, or (`onlyChanged`) those of the entries whose text is not the
// state's now.
export function readAddress(dataSet, onlyChanged = false) {
  const query = queryOf(window.location.search);
  const now = onlyChanged ? textsOfState() : new Map();
  const changes = {};
  for (const entry of entries) {
    const text = query.get(entry.name) ?? null;
    if (!onlyChanged || text !== now.get(entry.name)) {
      merge(changes, entry.read(text, dataSet));
    }
  }
  if (changes.zoom) {
    changes.zoom = { ...state.zoom, ...changes.zoom };
  }
  // The transform's options, read one by one, are set as one part; the same
  // options as the state's are its own, which changes nothing.
  if (changes.fourierOptions) {
    const options = { ...state.fourierOptions, ...changes.fourierOptions };
    const same = Object.keys(defaultFourierOptions).every((name) => options[name] === state.fourierOptions[name]);
    changes.fourierOptions = same ? state.fourierOptions : options;
  }
  // The image within those of the view.
  if (changes.view?.mode !== undefined || changes.k !== undefined) {
    changes.k = Math.min(changes.k ?? state.k, lastOf(changes.view?.mode ?? state.view.mode, dataSet));
  }
  return changes;
}

// A text in the query: encoded, but for the commas, colons and semicolons
// that part its numbers, which need none there.
function encoded(text) {
  return encodeURIComponent(text).replace(/%2C/g, ',').replace(/%3A/g, ':').replace(/%3B/g, ';');
}

function searchOf(texts) {
  const parts = entries.filter((entry) => texts.get(entry.name) !== null)
    .map((entry) => `${entry.name}=${encoded(texts.get(entry.name))}`);
  return parts.length === 0 ? '' : `?${parts.join('&')}`;
}

// A gesture: a pointer held down (the slider dragged) or a key held (it
// repeats). Its first change is a step of the history; the others change
// that step.
let held = false;
let steppedWhileHeld = false;
let repeating = false;
// The state being restored from the address (Back, Forward): written back
// only where it had to be brought within the data set.
let restoring = false;
let written = new Map();

function writeAddress() {
  const texts = textsOfState();
  const changed = entries.filter((entry) => texts.get(entry.name) !== written.get(entry.name));
  written = texts;
  const search = searchOf(texts);
  if (changed.length === 0 || search === window.location.search) {
    return;
  }
  const address = `${window.location.pathname}${search}${window.location.hash}`;
  let step = !restoring && changed.some((entry) => entry.history !== 'replace');
  if (step && (repeating || (held && steppedWhileHeld))) {
    step = false;
  }
  if (step && held) {
    steppedWhileHeld = true;
  }
  if (step) {
    window.history.pushState(null, '', address);
  } else {
    window.history.replaceState(window.history.state, '', address);
  }
}

function restore() {
  if (!state.dataSet) {
    return;
  }
  restoring = true;
  try {
    set(readAddress(state.dataSet, true));
    // What needed no change: the address as the state writes it.
    writeAddress();
  } finally {
    restoring = false;
  }
}

// Called once the state read from the address is set: the address written
// as the state has it (without what did not fit), then kept so.
export function startAddress() {
  restoring = true;
  writeAddress();
  restoring = false;
  const parts = [...new Set(entries.flatMap((entry) => entry.parts))];
  subscribe(parts, writeAddress);
  window.addEventListener('popstate', restore);
  document.addEventListener('pointerdown', () => {
    held = true;
    steppedWhileHeld = false;
  }, true);
  for (const type of ['pointerup', 'pointercancel']) {
    document.addEventListener(type, () => { held = false; }, true);
  }
  // A pointer let go where the page does not hear it (a menu's list, outside
  // the window) moves without its buttons; keys are no drag either.
  document.addEventListener('pointermove', (event) => {
    if (event.buttons === 0) {
      held = false;
    }
  }, true);
  document.addEventListener('keydown', (event) => {
    held = false;
    repeating = event.repeat;
  }, true);
  document.addEventListener('keyup', () => { repeating = false; }, true);
}
