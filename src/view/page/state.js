// The page's state, in one place: the panels read it, and only the
// controls' handlers and the answers of the server change it.
import { formatBias, voltsPerImage } from './bias.js';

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
  hover: null,        // the pixel under the mouse, { x, y }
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
