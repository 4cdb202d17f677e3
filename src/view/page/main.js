// The page: one data set, its CITS images (or their differences, slopes
// or window means) stepped through with the slider, the keys or a typed
// number; the spectrum of a clicked pixel or the mean spectrum of a
// dragged rectangle, with its slope, and spectra kept beside it; the line
// cut of a line drawn; the Fourier view of the map. The controls write the
// state and ask the panels to show it.
import { fetchDataSet } from './api.js';
import { biasInAddress, readBias, searchWithBias, voltsText } from './bias.js';
import { drawFourier, fitFourier, setFourier, showFourier } from './fourier-panel.js';
import {
  downloadImage, drawCurrentColourBar, fitCanvas, pixelAt, redraw, showImage, showReadout, showSelection,
  whenImageShown,
} from './image-panel.js';
import { downloadSpectra, keepSpectrum, refreshKept, showKeepButton } from './kept.js';
import { drawLineCut, drawLineCutAxes, showLineCut } from './linecut-panel.js';
import { drawDraftLine } from './overlay.js';
import {
  downloadSpectrum, drawCurrentSpectrum, showDownload, showSpectrum, wholeImage, whenSpectrumShown,
} from './spectrum-panel.js';
import { lastImage, lineCutRequest, state } from './state.js';
import { setProblem, setStatus } from './status.js';
import { storageBlocked, token } from './token.js';

const $ = (id) => document.getElementById(id);
const canvas = $('image');
const slider = $('slider');
const imageInput = $('image-input');
const minusInput = $('minus-input');
const windowInput = $('window');
const viewMode = $('view-mode');
const biasFirst = $('bias-first');
const biasLast = $('bias-last');

function goTo(k) {
  if (!state.dataSet) {
    return;
  }
  state.k = Math.max(0, Math.min(lastImage(), Math.round(Number(k)) || 0));
  slider.value = String(state.k);
  imageInput.value = String(state.k);
  showImage();
}

// A whole number typed into a field, kept from lowest to highest; what the
// state held before while the field is empty (being typed in) or holds no
// number.
function wholeNumber(field, lowest, highest, before) {
  if (field.value.trim() === '') {
    return before;
  }
  const typed = Math.round(Number(field.value));
  const value = Number.isFinite(typed) ? Math.max(lowest, Math.min(highest, typed)) : before;
  field.value = String(value);
  return value;
}

// The bias from its fields: on where both hold valid, different volts; a
// short note says what is wrong with the fields otherwise.
function takeBias() {
  const { bias, problem } = readBias(biasFirst.value, biasLast.value);
  state.bias = bias;
  $('bias-message').textContent = problem;
  $('bias-message').hidden = problem === '';
  return problem === '';
}

// Everything that shows a bias, drawn again after it changed.
function showBias() {
  redraw();
  drawCurrentSpectrum();
  showDownload();
  drawLineCut();
}

// Everything drawn in the colour map and contrast, drawn again after they changed.
function showColours() {
  redraw();
  drawLineCut();
  drawFourier();
}

// The panels that follow the image shown.
whenImageShown(() => {
  drawLineCutAxes();
  showFourier();
});
whenSpectrumShown(showKeepButton);

// Where a drag on the image began, and what it draws: 'point' (a pixel or a
// rectangle) or 'line'.
let dragStart = null;
let dragMode = 'point';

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
  dragMode = state.drawMode;
  if (dragMode === 'line') {
    drawDraftLine(lineOf(dragStart, dragStart));
  } else {
    showSelection({ ...dragStart, width: 1, height: 1 });
  }
});

function lineOf(a, b) {
  return { x0: a.x, y0: a.y, x1: b.x, y1: b.y };
}

function areaOf(a, b) {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, width: Math.abs(a.x - b.x) + 1, height: Math.abs(a.y - b.y) + 1 };
}

window.addEventListener('mousemove', (event) => {
  if (!state.dataSet) {
    return;
  }
  if (dragStart && dragMode === 'line') {
    drawDraftLine(lineOf(dragStart, pixelAt(event)));
  } else if (dragStart) {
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
  const end = pixelAt(event);
  const start = dragStart;
  dragStart = null;
  if (dragMode === 'line') {
    state.line = lineOf(start, end);
    drawDraftLine(null);
    showSidePanels();
    showLineCut();
    return;
  }
  const area = areaOf(start, end);
  showSelection(area);
  showSpectrum(area);
});

$('draw-mode').addEventListener('change', () => {
  state.drawMode = $('draw-mode').value;
  canvas.title = state.drawMode === 'line'
    ? 'Drag a line for its line cut'
    : 'Click a pixel for its spectrum, or drag a rectangle for the mean spectrum of its pixels';
});
$('show-fourier').addEventListener('change', () => {
  setFourier($('show-fourier').checked);
  showSidePanels();
});
$('keep-spectrum').addEventListener('click', keepSpectrum);
$('download-spectra').addEventListener('click', downloadSpectra);
$('download-csv').addEventListener('click', downloadSpectrum);
$('download-tiff').addEventListener('click', downloadImage);

slider.addEventListener('input', () => goTo(slider.value));
imageInput.addEventListener('change', () => goTo(imageInput.value));
minusInput.addEventListener('change', () => {
  state.view.minus = wholeNumber(minusInput, 0, state.dataSet.images - 1, state.view.minus);
  showImage();
});
windowInput.addEventListener('change', () => {
  state.view.window = wholeNumber(windowInput, 1, 65535, state.view.window);
  if (state.view.mode === 'slope' || state.view.mode === 'mean') {
    showImage();
    showLineCut();
  }
  if (state.spectrumArea) {
    showSpectrum(state.spectrumArea);
  }
  refreshKept();
});
// The wheel over a number field being typed in steps it. Chromium would
// step it on its own but tell only 'input', which would leave the field
// showing another number than the image; Firefox would not step it.
for (const field of [imageInput, minusInput, windowInput]) {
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
  const cut = lineCutRequest();
  state.view.mode = viewMode.value;
  // The cut shows values, slopes or means: fetched again where that changed.
  if (lineCutRequest().kind !== cut.kind) {
    showLineCut();
  }
  minusInput.hidden = state.view.mode !== 'minus';
  $('window-field').hidden = state.view.mode !== 'slope' && state.view.mode !== 'mean';
  slider.max = String(lastImage());
  imageInput.max = String(lastImage());
  fitCanvas();
  goTo(state.k);
});
$('colour-map').addEventListener('change', () => {
  state.view.colourMap = $('colour-map').value;
  showColours();
});
$('contrast').addEventListener('change', () => {
  state.view.contrast = $('contrast').value;
  showColours();
});
// A bias typed in is kept in the page's address, so that a reload or a
// bookmark keeps it; a bias that is no bias is not.
for (const field of [biasFirst, biasLast]) {
  field.addEventListener('change', () => {
    if (takeBias()) {
      const search = searchWithBias(window.location.search, biasFirst.value.trim(), biasLast.value.trim());
      window.history.replaceState(null, '', `${window.location.pathname}${search}${window.location.hash}`);
    }
    showBias();
  });
}

// A new size of the window, or a zoom, changes how many screen pixels
// the canvases cover: they are fitted and drawn again.
function relayout() {
  if (!state.dataSet) {
    return;
  }
  fitCanvas();
  fitFourier();
  drawCurrentColourBar();
  drawCurrentSpectrum();
  drawLineCut();
  showSelection(state.spectrumArea);
}
window.addEventListener('resize', relayout);

// The line cut's and the Fourier view's panels, in a column of their own
// while either is in use; the others make room for it.
function showSidePanels() {
  $('linecut-panel').hidden = state.line === null;
  $('fourier-panel').hidden = !state.fourier;
  $('side-panels').hidden = state.line === null && !state.fourier;
  relayout();
}

document.addEventListener('keydown', (event) => {
  const target = event.target;
  // The slider and the fields step with the keys themselves.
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
      await showImage();
      if (state.spectrumArea) {
        await showSpectrum(state.spectrumArea);
      }
      await Promise.all([refreshKept(), showLineCut()]);
    }
  } catch (error) {
    setStatus(String(error.message));
  }
  setTimeout(watchFile, 2000);
}

// The controls as the state has them: a reload may have left the
// browser's memory of them in the fields.
function showControls() {
  viewMode.value = state.view.mode;
  minusInput.value = String(state.view.minus);
  windowInput.value = String(state.view.window);
  $('colour-map').value = state.view.colourMap;
  $('contrast').value = state.view.contrast;
  $('draw-mode').value = state.drawMode;
  $('show-fourier').checked = state.fourier;
  imageInput.value = String(state.k);
  slider.value = String(state.k);
}

// The bias in the page's address wins, then the server's, else there is none.
function startBias() {
  const inAddress = biasInAddress(window.location.search);
  if (inAddress) {
    biasFirst.value = inAddress.first;
    biasLast.value = inAddress.last;
  } else if (state.dataSet.bias) {
    biasFirst.value = voltsText(state.dataSet.bias[0]);
    biasLast.value = voltsText(state.dataSet.bias[1]);
  }
  takeBias();
}

async function start() {
  setProblem('storageBlocked', storageBlocked);
  if (!token) {
    setProblem('noToken', true);
    return;
  }
  try {
    state.dataSet = await fetchDataSet();
  } catch (error) {
    setStatus(String(error.message));
    return;
  }
  describeDataSet();
  showControls();
  startBias();
  document.title = `Data set ${state.dataSet.fileNumber} – citsconv-view`;
  slider.max = String(lastImage());
  imageInput.max = String(lastImage());
  minusInput.max = String(state.dataSet.images - 1);
  // A difference of neighbours and a slope need two images at the least.
  for (const mode of ['conductance', 'slope']) {
    viewMode.querySelector(`option[value="${mode}"]`).disabled = state.dataSet.images < 2;
  }
  fitCanvas();
  await Promise.all([showImage(), showSpectrum(wholeImage())]);
  setTimeout(watchFile, 2000);
}

start();
