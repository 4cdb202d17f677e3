// Zoom and pan of the image panel and the Fourier view. Each panel sizes a
// frame to fit its map (image-panel.js, fourier-panel.js); the map's canvas
// keeps one canvas pixel per data pixel and is scaled and placed in the
// frame by the page, without smoothing, as the store's zoom says:
// state.zoom.image and state.zoom.fourier, null to fit, else { scale (device
// pixels per data pixel), x, y (the data coordinate at the frame's centre) }.
// Everything drawn over a map or read off it (marks, clicks, the readout,
// figures) goes through layoutOf, so that it stays right at every zoom.
//
// The wheel zooms about the pointer, a notch by a fixed factor; a drag with
// the middle button or with Shift held pans (on the Fourier view a plain
// drag too, unless it is set to draw a q line); each panel has a button that fits
// it and one that shows a data pixel per device pixel; the keys + and -
// zoom the panel last used (pointed at, zoomed or panned) in and out, 0
// fits it.
import { set, state, subscribe } from './state.js';

const $ = (id) => document.getElementById(id);

// A notch of the wheel, or a key.
const notch = Math.SQRT2;
// Device pixels per data pixel at most (unless the fit is more).
const largest = 64;

const panels = {
  image: { frame: 'image-area', canvas: 'image', fit: 'zoom-fit', one: 'zoom-one', level: 'zoom-level' },
  fourier: { frame: 'fourier-area', canvas: 'fourier', fit: 'fourier-zoom-fit', one: 'fourier-zoom-one', level: 'fourier-zoom-level' },
};

// The panel the keys act on.
let lastUsed = 'image';

function ratio() {
  return window.devicePixelRatio || 1;
}

// A zoom that can be drawn: set from outside (the page's address), it may
// be anything.
function usable(zoom) {
  return zoom !== null && typeof zoom === 'object' && [zoom.scale, zoom.x, zoom.y].every(Number.isFinite) && zoom.scale > 0;
}

// The frame's size in CSS pixels and the map's in data pixels, or null
// before there is a map or a frame.
function sizes(name) {
  const frame = $(panels[name].frame);
  const columns = state.dataSet?.columns;
  const rows = state.dataSet?.rows;
  if (!columns || !rows || !frame.clientWidth || !frame.clientHeight) {
    return null;
  }
  return { width: frame.clientWidth, height: frame.clientHeight, columns, rows };
}

// The fit's scale in device pixels per data pixel.
function fitScale({ width, height, columns, rows }) {
  return Math.min(width / columns, height / rows) * ratio();
}

// The scales a zoom may take, in device pixels per data pixel.
function scaleLimits(fit) {
  return { low: Math.min(fit, 1), high: Math.max(largest, fit) };
}

// A centre that keeps the map over the whole frame along an axis where it
// is larger than the frame, and the map in the middle where it is smaller.
function centred(at, seen, extent) {
  if (seen >= extent) {
    return extent / 2;
  }
  return Math.max(seen / 2, Math.min(extent - seen / 2, at));
}

// How the panel's map lies in its frame: { scale (CSS pixels per data
// pixel), left, top (where the map's corner lies in the frame, on a device
// pixel), width, height (the frame's size), zoomed, x, y (the data
// coordinate at the frame's centre) }, or null before there is a map.
export function layoutOf(name) {
  const size = sizes(name);
  if (!size) {
    return null;
  }
  const { width, height, columns, rows } = size;
  const zoom = state.zoom[name];
  if (!usable(zoom)) {
    // The frame is the map's size.
    return { scale: width / columns, left: 0, top: 0, width, height, zoomed: false, x: columns / 2, y: rows / 2 };
  }
  const { low, high } = scaleLimits(fitScale(size));
  const device = Math.max(low, Math.min(high, zoom.scale));
  const scale = device / ratio();
  const x = centred(zoom.x, width / scale, columns);
  const y = centred(zoom.y, height / scale, rows);
  // The map's corner on a device pixel of the screen, wherever the frame
  // lies, so that a whole number of device pixels a data pixel draws every
  // data pixel alike; on a whole CSS pixel where that is a whole number of
  // device pixels, since a browser may place pictures on whole CSS pixels.
  const frame = $(panels[name].frame).getBoundingClientRect();
  const grid = Number.isInteger(ratio()) ? 1 : 1 / ratio();
  const onGrid = (offset, at) => Math.round((at + offset) / grid) * grid - at;
  return {
    scale,
    left: onGrid(width / 2 - x * scale, frame.left),
    top: onGrid(height / 2 - y * scale, frame.top),
    width,
    height,
    zoomed: true,
    x,
    y,
  };
}

// The data coordinate under a point of the frame (CSS pixels from its corner).
export function dataAt(layout, frameX, frameY) {
  return { x: (frameX - layout.left) / layout.scale, y: (frameY - layout.top) / layout.scale };
}

// Where the map's canvas lies in the frame laid out as `layout`:
// { left, top, width, height } in CSS pixels.
export function canvasBox(layout) {
  if (!layout.zoomed) {
    return { left: 0, top: 0, width: layout.width, height: layout.height };
  }
  const { columns, rows } = state.dataSet;
  return { left: layout.left, top: layout.top, width: columns * layout.scale, height: rows * layout.scale };
}

// Scales and places the panel's canvas in its frame as the zoom says.
export function placeCanvas(name) {
  const layout = layoutOf(name);
  if (!layout) {
    return;
  }
  const { left, top, width, height } = canvasBox(layout);
  Object.assign($(panels[name].canvas).style, { left: `${left}px`, top: `${top}px`, width: `${width}px`, height: `${height}px` });
  showLevel(name, layout);
}

// "fit", or the device pixels per data pixel: "1 : 1", "2.8 : 1".
function showLevel(name, layout) {
  const level = $(panels[name].level);
  if (!layout.zoomed) {
    level.textContent = 'fit';
    return;
  }
  const device = layout.scale * ratio();
  level.textContent = device >= 1.95 || Math.abs(device - 1) < 0.005 ? `${Number(device.toFixed(1))} : 1` : `1 : ${Number((1 / device).toFixed(1))}`;
}

// Sets the panel's zoom: null at (or very near) the fit; the scale kept
// within its limits and the centre where it keeps the frame covered.
function zoomTo(name, scale, x, y) {
  const size = sizes(name);
  if (!size) {
    return;
  }
  const fit = fitScale(size);
  const { low, high } = scaleLimits(fit);
  const device = Math.max(low, Math.min(high, scale));
  if (Math.abs(device / fit - 1) < 0.005) {
    set({ zoom: { [name]: null } });
    return;
  }
  const seen = size.width / (device / ratio());
  const down = size.height / (device / ratio());
  set({ zoom: { [name]: { scale: device, x: centred(x, seen, size.columns), y: centred(y, down, size.rows) } } });
}

// Zooms by the factor about a point of the frame (CSS pixels from its
// corner; its centre when none is given), which keeps the data under it.
// Passing the fit stops there, and zooming out goes below the fit only
// from below it (after "1 : 1" on a small map).
export function zoomBy(name, factor, point = null) {
  const layout = layoutOf(name);
  if (!layout) {
    return;
  }
  const fit = fitScale(sizes(name));
  const now = layout.scale * ratio();
  let scale = Math.max(Math.min(fit, now), now * factor);
  if ((now < fit && scale > fit) || (now > fit && scale < fit)) {
    scale = fit;
  }
  const at = point ?? { x: layout.width / 2, y: layout.height / 2 };
  const under = dataAt(layout, at.x, at.y);
  const css = scale / ratio();
  zoomTo(name, scale, under.x - (at.x - layout.width / 2) / css, under.y - (at.y - layout.height / 2) / css);
}

export function zoomToFit(name) {
  set({ zoom: { [name]: null } });
}

// A data pixel per device pixel, about the frame's centre.
export function zoomToOne(name) {
  const layout = layoutOf(name);
  if (layout) {
    zoomTo(name, 1, layout.x, layout.y);
  }
}

// A wheel's turn in notches: a hundred pixels, three lines or a page each.
function notches(event) {
  const per = [100, 3, 1][event.deltaMode] ?? 100;
  return Math.max(-10, Math.min(10, -event.deltaY / per));
}

function framePoint(name, event) {
  const box = $(panels[name].frame).getBoundingClientRect();
  return { x: event.clientX - box.left, y: event.clientY - box.top };
}

// A pan on its way: the panel, where the mouse began and the centre then.
let pan = null;

function startPan(name, event) {
  const layout = layoutOf(name);
  if (!layout || !layout.zoomed) {
    return;
  }
  pan = { name, clientX: event.clientX, clientY: event.clientY, x: layout.x, y: layout.y, layout };
  $(panels[name].frame).classList.add('panning');
}

function movePan(event) {
  const { name, layout } = pan;
  const x = pan.x - (event.clientX - pan.clientX) / layout.scale;
  const y = pan.y - (event.clientY - pan.clientY) / layout.scale;
  zoomTo(name, layout.scale * ratio(), x, y);
}

function endPan() {
  $(panels[pan.name].frame).classList.remove('panning');
  pan = null;
}

// Whether a mouse button pressed on the panel pans: the middle button, or
// Shift with the left; on the Fourier view the left alone too, unless a
// drag there draws a q line (qcut-panel.js).
function pans(name, event) {
  return event.button === 1
    || (event.button === 0 && (event.shiftKey || (name === 'fourier' && state.qDrawMode !== 'line')));
}

function watchPanel(name) {
  const { frame: frameId, fit, one } = panels[name];
  const frame = $(frameId);
  frame.addEventListener('wheel', (event) => {
    if (!state.dataSet || event.deltaY === 0) {
      return;
    }
    event.preventDefault();
    lastUsed = name;
    zoomBy(name, notch ** notches(event), framePoint(name, event));
  }, { passive: false });
  frame.addEventListener('mousedown', (event) => {
    if (!pans(name, event)) {
      return;
    }
    // No text selection, and no scrolling by the middle button.
    event.preventDefault();
    lastUsed = name;
    startPan(name, event);
  });
  frame.addEventListener('mouseenter', () => {
    lastUsed = name;
  });
  $(fit).addEventListener('click', () => {
    lastUsed = name;
    zoomToFit(name);
  });
  $(one).addEventListener('click', () => {
    lastUsed = name;
    zoomToOne(name);
  });
}

// + (or =, beside it), - and 0, outside the fields, which take their own keys.
function onKey(event) {
  const target = event.target;
  if (event.ctrlKey || event.metaKey || event.altKey || target.tagName === 'INPUT' || target.tagName === 'SELECT'
      || target.tagName === 'TEXTAREA') {
    return;
  }
  const name = lastUsed === 'fourier' && !state.fourier ? 'image' : lastUsed;
  if (event.key === '+' || event.key === '=') {
    zoomBy(name, notch);
  } else if (event.key === '-') {
    zoomBy(name, 1 / notch);
  } else if (event.key === '0') {
    zoomToFit(name);
  } else {
    return;
  }
  event.preventDefault();
}

export function startZoom() {
  watchPanel('image');
  watchPanel('fourier');
  window.addEventListener('mousemove', (event) => {
    if (pan) {
      movePan(event);
    }
  });
  window.addEventListener('mouseup', () => {
    if (pan) {
      endPan();
    }
  });
  document.addEventListener('keydown', onKey);
  subscribe(['zoom.image', 'dataSet'], () => placeCanvas('image'));
  subscribe(['zoom.fourier', 'dataSet'], () => placeCanvas('fourier'));
}
