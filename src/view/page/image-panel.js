// The image panel: the view of image k (the image, a difference, a slope
// or a window-mean map) on its canvas, in a frame where zoom.js zooms and
// pans it; its colour bar, the readout of the pixel under the mouse, the
// count of pixels not measured, the download, and the rectangle of the
// spectrum shown or being dragged (the other marks over the image are the
// overlay's).
import { download, fetchView, isAborted, superseding, viewAddress } from './api.js';
import { formatBias } from './bias.js';
import { whenResized } from './canvas.js';
import { drewWith } from './colour-controls.js';
import { contrastRange } from './colours.js';
import { drawColourBar, drawImage, scaled } from './image.js';
import { formatValue } from './numbers.js';
import { areaBox } from './overlay.js';
import { whileReading } from './progress.js';
import { setStatus } from './status.js';
import {
  areaInNm, calibration, imageName, lineLengthText, perImage, pixelCount, placeAnswer, placeInNm, requestOf, set, slopeAnswer,
  state, subscribe,
} from './state.js';
import { layoutOf, placeCanvas } from './zoom.js';

const $ = (id) => document.getElementById(id);
const canvas = $('image');

// Room under the map for the colour bar, the readout (three lines at the
// most), the count of pixels not measured and the margins, in CSS pixels:
// enough that the panel does not make the page scroll, which would narrow
// the panels for the scroll bar and fit the map anew.
const roomBelow = 170;

// Sizes the map's frame to the room it has, with square pixels: the view's
// column, and the window's height below what is above it (at the top of
// the page) with the colour bar and the readout under it. The map is drawn
// in the frame as the zoom says.
function fitFrame() {
  if (!state.dataSet) {
    return;
  }
  const { columns, rows } = state.dataSet;
  if (!columns || !rows) {
    return;
  }
  const frame = $('image-area');
  const roomWidth = $('image-view').clientWidth;
  // Where the frame lies below the top of the page, whether the panel
  // sticks to the window's top or not.
  const main = document.querySelector('main');
  const top = main.getBoundingClientRect().top + window.scrollY + parseFloat(getComputedStyle(main).paddingTop)
    + frame.getBoundingClientRect().top - $('image-panel').getBoundingClientRect().top;
  const roomHeight = Math.max(window.innerHeight - top - roomBelow, 200);
  const scale = Math.max(Math.min(roomWidth / columns, roomHeight / rows), 0.05);
  frame.style.width = `${Math.floor(columns * scale)}px`;
  frame.style.height = `${Math.floor(rows * scale)}px`;
  placeCanvas('image');
}

// The frame, the colour bar and the rectangle, fitted to new room.
function fit() {
  fitFrame();
  drawCurrentColourBar();
  showSelection();
}

// The images of the window around k that a slope or mean is taken over.
function windowOf(request) {
  return [Math.max(0, request.k - request.window), Math.min(state.dataSet.images - 1, request.k + request.window)];
}

// What the values of the view are: { quantity, unit, scale, source } with
// the scale from the values the server gives to the unit shown (see
// slopeAnswer).
export function describeView(request) {
  if (request.kind === 'image') {
    return {
      quantity: request.minus === null ? 'value' : 'difference',
      unit: 'counts',
      scale: 1,
      source: request.minus === null ? `image ${request.k}` : `image ${request.k} minus image ${request.minus}`,
    };
  }
  if (request.kind === 'peak' || request.kind === 'gap') {
    const place = placeAnswer(request.bias);
    const source = request.kind === 'peak'
      ? `images ${request.first}–${request.last}`
      : `image ${request.centre} ±${request.range}`;
    return {
      quantity: request.kind === 'peak' ? 'peak' : 'gap',
      unit: place.unit,
      scale: 1,
      source,
      // "peak of dI/dV over images 10–300 (V), window ±5"
      title: `${request.kind === 'peak' ? 'peak' : 'gap'} of dI/dV over ${source}, window ±${request.window}`,
    };
  }
  const [first, last] = windowOf(request);
  const source = `images ${first}–${last}`;
  if (request.kind === 'mean') {
    return { quantity: 'mean', unit: 'counts', scale: 1, source };
  }
  const slope = slopeAnswer(request.bias);
  return { quantity: slope.name, unit: slope.unit, scale: slope.scale, source };
}

// The values as shown (slopes in the unit shown) and their contrast's
// range, as last drawn.
let drawn = null;
let range = [0, 1];

// The member of state.colours a view is drawn in.
function colourSlot(request) {
  if (request.kind !== 'image') {
    return request.kind;
  }
  return request.minus === null ? 'image' : 'difference';
}

function drawCurrentColourBar() {
  const shown = state.shown;
  if (!shown) {
    return;
  }
  const what = describeView(shown.request);
  drawColourBar($('colour-bar'), {
    mapName: state.colours[colourSlot(shown.request)].map,
    low: range[0],
    high: range[1],
    withMissing: shown.missing > 0,
    title: `${what.title ?? `${what.quantity} of ${what.source}`} (${what.unit})`,
    whole: shown.whole,
  });
}

// Draws what is shown again: after new values, or other colours or bias.
function redraw() {
  const shown = state.shown;
  if (!shown) {
    return;
  }
  const { columns, rows } = state.dataSet;
  // The contrast and the colours from the values as shown: on a downward
  // sweep a slope per volt has the other sign than one per image step.
  drawn = scaled(shown.values, describeView(shown.request).scale);
  const slot = colourSlot(shown.request);
  range = contrastRange(drawn, state.colours[slot]);
  drawImage(canvas, drawn, columns, rows, state.colours[slot].map, ...range);
  drawCurrentColourBar();
  drewWith(slot, range);
  const place = shown.request.kind === 'image' ? 'image' : 'map';
  $('missing').textContent = shown.missing > 0
    ? `${shown.missing} of ${pixelCount()} pixels not measured in this ${place}`
    : '';
  showShownImage();
  showReadout();
}

// The number of the image shown, and its bias.
function showShownImage() {
  if (!state.shown) {
    return;
  }
  const k = state.shown.k;
  $('image-number').textContent = String(k);
  $('image-bias').textContent = state.bias ? ` · ${formatBias(state.bias, state.dataSet.images, k)}` : '';
}

// What is being dragged on the image: the rectangle's size or the line's
// length, or '' for a single pixel.
function draftText() {
  const { area, line } = state.draft ?? {};
  if (area && area.width * area.height > 1) {
    const nm = areaInNm(area.width, area.height);
    return `rectangle ${area.width} × ${area.height} pixels${nm ? `, ${nm}` : ''}`;
  }
  if (line && (line.x0 !== line.x1 || line.y0 !== line.y1)) {
    return `line ${lineLengthText(line)}`;
  }
  return '';
}

// x, y (and where they lie in nm, with a scan size) and the value of the
// pixel under the mouse, in the view shown; while dragging, what is dragged.
function showReadout() {
  const shown = state.shown;
  if (!state.hover || !shown || !drawn) {
    return;
  }
  const { x, y } = state.hover;
  const value = drawn[y * state.dataSet.columns + x];
  const what = describeView(shown.request);
  // A difference names its two images; a map the image it is shown for and its window.
  let where = imageName(shown.k);
  if (!perImage(shown.request.kind)) {
    where = `over ${what.source}, window ±${shown.request.window}`;
  } else if (shown.request.kind !== 'image') {
    where += `, ${what.source}`;
  } else if (shown.request.minus !== null) {
    where = what.source;
  }
  const unit = Number.isNaN(value) || what.unit === 'counts' ? '' : ` ${what.unit}`;
  const label = shown.request.kind === 'image' ? 'value' : what.quantity;
  const nm = placeInNm(x, y);
  const draft = draftText();
  $('readout').textContent = `x ${x} y ${y}${nm ? ` ${nm}` : ''}  ${label} ${formatValue(value, shown.whole)}${unit}`
    + `  (${where})${draft ? `  ·  ${draft}` : ''}`;
}

// A view on its way, and another wished for meanwhile (another image, or
// a look at a grown file): the one on its way is aborted, and only the
// latest is fetched after it, however many came.
let loading = false;
let again = false;
const views = superseding();
// The request and the data set of the view fetched last.
let asked = null;

// A peak or a gap map is the same whatever image k is.
function sameRequest(a, b) {
  return a.kind === b.kind && (a.k === b.k || !perImage(a.kind)) && a.minus === b.minus && a.window === b.window
    && a.bias === b.bias && a.first === b.first && a.last === b.last && a.centre === b.centre && a.range === b.range;
}

function isAsked() {
  return asked !== null && asked.dataSet === state.dataSet && sameRequest(asked.request, requestOf(state.k));
}

// Fetches and shows the view of state.k.
async function showImage() {
  if (loading) {
    again = true;
    if (!isAsked()) {
      views.abort();
    }
    return;
  }
  const k = state.k;
  const request = requestOf(k);
  asked = { request, dataSet: state.dataSet };
  loading = true;
  again = false;
  try {
    const { values, whole } = await whileReading(fetchView(request, views.next()));
    const missing = values.reduce((count, v) => count + (Number.isNaN(v) ? 1 : 0), 0);
    set({ shown: { k, request, values, whole, missing } });
    setStatus('');
  } catch (error) {
    // Asked for again at the next wish.
    asked = null;
    if (!isAborted(error)) {
      setStatus(String(error.message));
    }
  } finally {
    loading = false;
  }
  if (again && !isAsked()) {
    await showImage();
  }
}

// The download button names the address it fetches, with the page's bias
// and scan size, which the file carries.
function showDownload() {
  if (!state.shown) {
    return;
  }
  $('download-tiff').dataset.address = viewAddress(state.shown.request, true, calibration());
  $('download-tiff').disabled = false;
}

function showDrawMode() {
  canvas.title = state.drawMode === 'line'
    ? 'Drag a line for its line cut'
    : 'Click a pixel for its spectrum, or drag a rectangle for the mean spectrum of its pixels';
}

// The image pixel under a mouse event, kept inside the image.
export function pixelAt(event) {
  const box = canvas.getBoundingClientRect();
  const { columns, rows } = state.dataSet;
  const x = Math.floor(((event.clientX - box.left) / box.width) * columns);
  const y = Math.floor(((event.clientY - box.top) / box.height) * rows);
  return { x: Math.max(0, Math.min(columns - 1, x)), y: Math.max(0, Math.min(rows - 1, y)) };
}

// The rectangle being dragged, else that of the spectrum shown, over the
// image; none for the whole image.
function showSelection() {
  const area = state.draft?.area ?? state.spectrumArea;
  const selection = $('selection');
  const layout = layoutOf('image');
  if (!area || area.whole || !layout) {
    selection.hidden = true;
    return;
  }
  const box = areaBox(area, layout);
  Object.assign(selection.style, { left: `${box.x}px`, top: `${box.y}px`, width: `${box.width}px`, height: `${box.height}px` });
  selection.hidden = false;
}

// The view shown as a TIFF file, named by the server.
async function downloadImage() {
  if (!state.shown) {
    return;
  }
  try {
    await download(viewAddress(state.shown.request, true, calibration()));
  } catch (error) {
    setStatus(String(error.message));
  }
}

// Stepping through the images over a peak or gap map keeps the map and
// marks the image in the spectra and the line cut, which follow shown.k.
function followImage() {
  if (isAsked() && state.shown && !loading && state.shown.k !== state.k) {
    set({ shown: { ...state.shown, k: state.k } });
  }
}

export function startImagePanel() {
  const viewParts = ['view.mode', 'view.minus', 'view.window', 'view.peakFirst', 'view.peakLast', 'view.gapCentre',
    'view.gapRange'];
  subscribe(['k', ...viewParts, 'bias', 'dataSet'], () => (isAsked() ? followImage() : showImage()));
  subscribe(['shown', 'colours.image', 'colours.difference', 'colours.slope', 'colours.mean', 'colours.peak', 'colours.gap',
    'bias'], redraw);
  subscribe(['shown', 'bias', 'scanSize'], showDownload);
  subscribe(['hover', 'draft', 'scanSize'], showReadout);
  subscribe(['draft', 'spectrumArea', 'zoom.image'], showSelection);
  subscribe(['drawMode'], showDrawMode);
  subscribe(['dataSet'], fit);
  whenResized($('image-panel'), fit);
  // The window's height bounds the canvas too.
  window.addEventListener('resize', fit);
  $('download-tiff').addEventListener('click', downloadImage);
  showDrawMode();
}
