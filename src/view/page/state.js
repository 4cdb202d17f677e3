// The page's state, in one place: the panels read it, and only the
// controls' handlers and the answers of the server change it.
import { biasUnit, formatBias, imageBias, voltsPerImage } from './bias.js';

export const state = {
  dataSet: null,      // /api/dataset's answer
  k: 0,               // the CITS image wanted
  view: {
    mode: 'image',    // image | minus | conductance | slope | mean
    minus: 0,         // the image subtracted in the minus view
    window: 5,        // half-width of the window of slopes and means
    colourMap: 'grey',
    contrast: 'range',
  },
  bias: null,         // { first, last (texts), firstVolts, lastVolts }, or null
  shown: null,        // what the image panel draws: { k, request, values (NaN where not
                      // measured), whole (whole samples), missing (how many NaN), range (of the contrast) }
  loading: false,     // a view on its way from the server
  again: false,       // and another wished for meanwhile
  spectrum: null,     // { area, whole, values, slopes, window, bias } as plotted
  spectrumArea: null, // the area wanted, { x, y, width, height, whole }
  kept: [],           // spectra kept beside the current one: { area, colour, values, slopes }
  hover: null,        // the pixel under the mouse, { x, y }
  drawMode: 'point',  // what a click or drag on the image does: point (a spectrum) | line (a line cut)
  line: null,         // the line of the cut, { x0, y0, x1, y1 } (its ends' pixels)
  lineCut: null,      // the cut as drawn: { line, cut (its request), points, images, values }
  lineCutHover: null, // the cut's point under the mouse, or null
  fourier: false,     // the Fourier view shown
  fourierShown: null, // what it draws: { request, magnitudes }
};

// The request for what the view shows at image k: k + 1 minus k in the
// conductance view.
export function requestOf(k) {
  const { mode, minus, window } = state.view;
  switch (mode) {
    case 'conductance': return { kind: 'image', k: k + 1, minus: k };
    case 'minus': return { kind: 'image', k, minus };
    case 'slope':
    case 'mean': return { kind: mode, k, window };
    default: return { kind: 'image', k, minus: null };
  }
}

// What the line cut shows in this view: the images' values in the image
// and difference views, the slopes or means in those views.
export function lineCutRequest() {
  const { mode, window } = state.view;
  return mode === 'slope' || mode === 'mean' ? { kind: mode, window } : { kind: 'value' };
}

export function lastImage() {
  const images = state.dataSet.images;
  return state.view.mode === 'conductance' ? Math.max(images - 2, 0) : images - 1;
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

// The slope's name, unit and factor from the slope per image step.
export function slopeMeasure() {
  const factor = perVolt();
  return factor === null
    ? { name: 'slope', unit: 'counts/image', factor: 1 }
    : { name: 'dI/dV', unit: 'counts/V', factor };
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
