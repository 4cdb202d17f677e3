// The page: one data set, its CITS images stepped through with the slider,
// the keys or a typed number, and the spectrum of a clicked pixel or the
// mean spectrum of a dragged rectangle.
import { fetchDataSet, fetchImage, fetchSpectrum, imageAddress, spectrumAddress } from './api.js';
import { contrastRange, formatValue } from './colours.js';
import { drawColourBar, drawImage } from './image.js';
import { drawSpectrum } from './spectrum.js';

const $ = (id) => document.getElementById(id);
const canvas = $('image');
const slider = $('slider');
const imageInput = $('image-input');
const minusInput = $('minus-input');
const viewMode = $('view-mode');

const state = {
  dataSet: null,
  k: 0,
  image: null,        // { values, measured } as drawn
  range: [0, 1],      // the values at the ends of the colour map
  shownKey: '',       // what `image` shows
  loading: false,
  spectrumArea: null, // { x, y, width, height }
  spectrum: null,
  hover: null,        // the pixel under the mouse, { x, y }
};

// What to subtract from image k in the current view, or null.
function minusOf(k) {
  if (viewMode.value === 'conductance') {
    return k;
  }
  return viewMode.value === 'minus' ? Number(minusInput.value) : null;
}

// The image requested for k: k + 1 minus k in the conductance view.
function requestOf(k) {
  return viewMode.value === 'conductance' ? { k: k + 1, minus: k } : { k, minus: minusOf(k) };
}

function lastImage() {
  const images = state.dataSet.images;
  return viewMode.value === 'conductance' ? Math.max(images - 2, 0) : images - 1;
}

function setStatus(text) {
  $('status').textContent = text;
}

function pixelCount() {
  return state.dataSet.columns * state.dataSet.rows;
}

// Scales the canvas to the room it has, with square pixels: the panel's
// width, and the window's height below the controls with the colour bar
// and the readout under it.
function fitCanvas() {
  const { columns, rows } = state.dataSet;
  if (!columns || !rows) {
    return;
  }
  const panel = $('image-panel');
  const roomWidth = panel.clientWidth - 24;
  const top = $('image-area').getBoundingClientRect().top + window.scrollY;
  const roomHeight = Math.max(window.innerHeight - top - 130, 200);
  const scale = Math.max(Math.min(roomWidth / columns, roomHeight / rows), 0.05);
  canvas.style.width = `${Math.floor(columns * scale)}px`;
  canvas.style.height = `${Math.floor(rows * scale)}px`;
}

function drawCurrentColourBar() {
  if (state.image) {
    drawColourBar($('colour-bar'), $('colour-map').value, ...state.range, state.image.measured < pixelCount());
  }
}

function redraw() {
  const { columns, rows } = state.dataSet;
  if (!state.image) {
    return;
  }
  state.range = contrastRange(state.image.values, state.image.measured, $('contrast').value);
  drawImage(canvas, state.image, columns, rows, $('colour-map').value, ...state.range);
  drawCurrentColourBar();
  const missing = pixelCount() - state.image.measured;
  $('missing').textContent = missing > 0
    ? `${missing} of ${pixelCount()} pixels not measured in this image`
    : '';
  showReadout();
}

// x, y and the value of the pixel under the mouse, in the image shown.
function showReadout() {
  if (!state.hover || !state.image) {
    return;
  }
  const { x, y } = state.hover;
  const i = y * state.dataSet.columns + x;
  const value = i < state.image.measured ? formatValue(state.image.values[i]) : 'not measured';
  $('readout').textContent = `x ${x}  y ${y}  value ${value}  (${describeImage()})`;
}

function describeImage() {
  const request = state.shownRequest;
  return request.minus === null ? `image ${request.k}` : `image ${request.k} minus image ${request.minus}`;
}

// Fetches and draws the image of state.k; while one is on its way, only
// the latest wish is fetched after it.
async function showImage() {
  if (state.loading) {
    return;
  }
  const request = requestOf(state.k);
  const key = `${request.k}/${request.minus}`;
  state.loading = true;
  try {
    const image = await fetchImage(request.k, request.minus);
    state.image = image;
    state.shownKey = key;
    state.shownRequest = request;
    $('image-number').textContent = String(state.k);
    redraw();
    $('download-tiff').href = imageAddress(request.k, request.minus, true);
    $('download-tiff').download = `tz${state.dataSet.fileNumber}_${request.minus === null ? request.k : `${request.k}-${request.minus}`}.tif`;
    setStatus('');
  } catch (error) {
    setStatus(String(error.message));
  } finally {
    state.loading = false;
  }
  if (state.spectrum) {
    drawCurrentSpectrum();
  }
  const wanted = requestOf(state.k);
  if (`${wanted.k}/${wanted.minus}` !== state.shownKey) {
    showImage();
  }
}

function goTo(k) {
  if (!state.dataSet) {
    return;
  }
  state.k = Math.max(0, Math.min(lastImage(), Math.round(Number(k)) || 0));
  slider.value = String(state.k);
  imageInput.value = String(state.k);
  showImage();
}

function drawCurrentSpectrum() {
  const area = state.spectrumArea;
  const label = area.width === 1 && area.height === 1 ? 'value' : 'mean value';
  drawSpectrum($('spectrum-plot'), state.spectrum, state.k, label);
}

async function showSpectrum(area) {
  state.spectrumArea = area;
  try {
    state.spectrum = await fetchSpectrum(area);
  } catch (error) {
    setStatus(String(error.message));
    return;
  }
  drawCurrentSpectrum();
  const single = area.width === 1 && area.height === 1;
  $('spectrum-caption').textContent = single
    ? `Spectrum of pixel x ${area.x}, y ${area.y}`
    : `Mean spectrum of ${area.width} × ${area.height} pixels from x ${area.x}, y ${area.y}`;
  const link = $('download-csv');
  link.href = spectrumAddress(area);
  link.download = single
    ? `ts${state.dataSet.fileNumber}_x${area.x}_y${area.y}.csv`
    : `ts${state.dataSet.fileNumber}_x${area.x}_y${area.y}_${area.width}x${area.height}.csv`;
  link.hidden = false;
}

// The image pixel under a mouse event, kept inside the image.
function pixelAt(event) {
  const box = canvas.getBoundingClientRect();
  const { columns, rows } = state.dataSet;
  const x = Math.floor(((event.clientX - box.left) / box.width) * columns);
  const y = Math.floor(((event.clientY - box.top) / box.height) * rows);
  return { x: Math.max(0, Math.min(columns - 1, x)), y: Math.max(0, Math.min(rows - 1, y)) };
}

function areaOf(a, b) {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, width: Math.abs(a.x - b.x) + 1, height: Math.abs(a.y - b.y) + 1 };
}

function showSelection(area) {
  const box = canvas.getBoundingClientRect();
  const scale = box.width / state.dataSet.columns;
  const selection = $('selection');
  selection.style.left = `${area.x * scale}px`;
  selection.style.top = `${area.y * scale}px`;
  selection.style.width = `${area.width * scale}px`;
  selection.style.height = `${area.height * scale}px`;
  selection.hidden = false;
}

let dragStart = null;

canvas.addEventListener('mousedown', (event) => {
  if (!state.dataSet || event.button !== 0) {
    return;
  }
  // No text selection while dragging; that also keeps the focus where it
  // was, so a number field typed in before lets it go: the keys step the
  // images again.
  event.preventDefault();
  if (document.activeElement instanceof HTMLInputElement || document.activeElement instanceof HTMLSelectElement) {
    document.activeElement.blur();
  }
  dragStart = pixelAt(event);
  showSelection(areaOf(dragStart, dragStart));
});

window.addEventListener('mousemove', (event) => {
  if (!state.dataSet) {
    return;
  }
  if (dragStart) {
    showSelection(areaOf(dragStart, pixelAt(event)));
  }
  if (event.target === canvas) {
    state.hover = pixelAt(event);
    showReadout();
  }
});

window.addEventListener('mouseup', (event) => {
  if (!dragStart) {
    return;
  }
  const area = areaOf(dragStart, pixelAt(event));
  dragStart = null;
  showSelection(area);
  showSpectrum(area);
});

slider.addEventListener('input', () => goTo(slider.value));
imageInput.addEventListener('change', () => goTo(imageInput.value));
minusInput.addEventListener('change', () => {
  minusInput.value = String(Math.max(0, Math.min(state.dataSet.images - 1, Math.round(Number(minusInput.value)) || 0)));
  showImage();
});
// The wheel over a number field being typed in steps it. Chromium would
// step it on its own but tell only 'input', which would leave the field
// showing another number than the image; Firefox would not step it.
for (const field of [imageInput, minusInput]) {
  field.addEventListener('wheel', (event) => {
    if (document.activeElement !== field || event.deltaY === 0) {
      return;
    }
    event.preventDefault();
    field.value = String((Math.round(Number(field.value)) || 0) + (event.deltaY < 0 ? 1 : -1));
    field.dispatchEvent(new Event('change'));
  }, { passive: false });
}
viewMode.addEventListener('change', () => {
  minusInput.hidden = viewMode.value !== 'minus';
  slider.max = String(lastImage());
  imageInput.max = String(lastImage());
  fitCanvas();
  goTo(state.k);
});
$('colour-map').addEventListener('change', redraw);
$('contrast').addEventListener('change', redraw);
// A new size of the window, or a zoom, changes how many screen pixels
// the canvases cover: they are fitted and drawn again.
window.addEventListener('resize', () => {
  fitCanvas();
  drawCurrentColourBar();
  if (state.spectrum) {
    drawCurrentSpectrum();
  }
  if (state.spectrumArea) {
    showSelection(state.spectrumArea);
  }
});

document.addEventListener('keydown', (event) => {
  const target = event.target;
  // The slider and the number fields step with the keys themselves.
  if (target === slider || target.tagName === 'INPUT' || target.tagName === 'SELECT') {
    return;
  }
  const steps = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1, PageDown: -10, PageUp: 10 };
  if (event.key in steps) {
    goTo(state.k + steps[event.key]);
  } else if (event.key === 'Home') {
    goTo(0);
  } else if (event.key === 'End') {
    goTo(lastImage());
  } else {
    return;
  }
  event.preventDefault();
});

function describeDataSet() {
  const d = state.dataSet;
  const missing = d.pixels - d.completePixels;
  $('dataset-name').textContent = d.fileNumber;
  $('dataset-info').textContent = `${d.columns} × ${d.rows} pixels, ${d.images} CITS images`
    + (missing > 0 ? `, ${d.completePixels} of ${d.pixels} pixels measured` : '');
}

// A measurement still running adds pixels to the file: the page looks
// every two seconds and shows them.
async function watchFile() {
  try {
    const d = await fetchDataSet();
    if (d.fileBytes !== state.dataSet.fileBytes) {
      state.dataSet = d;
      describeDataSet();
      state.shownKey = '';
      await showImage();
      if (state.spectrumArea) {
        await showSpectrum(state.spectrumArea);
      }
    }
  } catch (error) {
    setStatus(`Server not reachable: ${error.message}`);
  }
  setTimeout(watchFile, 2000);
}

async function start() {
  try {
    state.dataSet = await fetchDataSet();
  } catch (error) {
    setStatus(String(error.message));
    return;
  }
  describeDataSet();
  document.title = `Data set ${state.dataSet.fileNumber} – citsconv-view`;
  slider.max = String(lastImage());
  imageInput.max = String(lastImage());
  minusInput.max = String(state.dataSet.images - 1);
  viewMode.querySelector('option[value="conductance"]').disabled = state.dataSet.images < 2;
  fitCanvas();
  await showImage();
  setTimeout(watchFile, 2000);
}

start();
