// The page: one data set, its CITS images (or their differences, slopes
// or window means) stepped through with the slider, the keys or a typed
// number; the spectrum of a clicked pixel or the mean spectrum of a
// dragged rectangle, with its slope, and spectra kept beside it; the line
// cut of a line drawn; the Fourier view of the map. The controls write the
// user's choices into the state; the panels follow it themselves, and
// address.js keeps it in the page's address.
import { readAddress, startAddress } from './address.js';
import { fetchDataSet } from './api.js';
import { readBias, readScanSize } from './bias.js';
import { startColourControls } from './colour-controls.js';
import { startFourierPanel } from './fourier-panel.js';
import { pixelAt, startImagePanel } from './image-panel.js';
import { startKept } from './kept.js';
import { startLineCutPanel } from './linecut-panel.js';
import { startOverlay } from './overlay.js';
import { imageAtPlot, startSpectrumPanel } from './spectrum-panel.js';
import { startQCutPanel } from './qcut-panel.js';
import { lastImage, mapRange, set, state, subscribe } from './state.js';
import { setProblem, setStatus } from './status.js';
import { storageBlocked, token } from './token.js';
import { startZoom } from './zoom.js';
import { startFigures } from './figure.js';

const $ = (id) => document.getElementById(id);
const canvas = $('image');
const slider = $('slider');
const imageInput = $('image-input');
const minusInput = $('minus-input');
const windowInput = $('window');
const viewMode = $('view-mode');
const biasFirst = $('bias-first');
const biasLast = $('bias-last');
const scanWidth = $('scan-width');
const scanHeight = $('scan-height');

// Image k kept within the images the view mode shows, and written in the
// slider and the field here: they may hold a number beyond them while the
// image wanted stays the same.
function imageWithin(k, mode) {
  const within = Math.max(0, Math.min(lastImage(mode), Math.round(Number(k)) || 0));
  slider.value = String(within);
  imageInput.value = String(within);
  return within;
}

function goTo(k) {
  if (!state.dataSet) {
    return;
  }
  set({ k: imageWithin(k, state.view.mode) });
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
function readBiasFields() {
  const { bias, problem } = readBias(biasFirst.value, biasLast.value);
  $('bias-message').textContent = problem;
  $('bias-message').hidden = problem === '';
  return { bias, problem };
}

// The scan size from its fields, likewise.
function readScanSizeFields() {
  const { scanSize, problem } = readScanSize(scanWidth.value, scanHeight.value);
  $('scan-message').textContent = problem;
  $('scan-message').hidden = problem === '';
  return { scanSize, problem };
}

// Where a drag on the image began, and what it draws: 'point' (a pixel or a
// rectangle) or 'line'.
let dragStart = null;
let dragMode = 'point';

canvas.addEventListener('mousedown', (event) => {
  // With Shift held, a drag pans the image (zoom.js).
  if (!state.dataSet || event.button !== 0 || event.shiftKey) {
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
  set({ draft: draftOf(dragStart, dragStart) });
});

function lineOf(a, b) {
  return { x0: a.x, y0: a.y, x1: b.x, y1: b.y };
}

function areaOf(a, b) {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, width: Math.abs(a.x - b.x) + 1, height: Math.abs(a.y - b.y) + 1 };
}

function draftOf(a, b) {
  return dragMode === 'line' ? { line: lineOf(a, b) } : { area: areaOf(a, b) };
}

window.addEventListener('mousemove', (event) => {
  if (!state.dataSet) {
    return;
  }
  const changes = {};
  if (dragStart) {
    changes.draft = draftOf(dragStart, pixelAt(event));
  }
  if (event.target === canvas) {
    changes.hover = pixelAt(event);
  }
  set(changes);
});

window.addEventListener('mouseup', (event) => {
  if (!dragStart) {
    return;
  }
  const end = pixelAt(event);
  const start = dragStart;
  dragStart = null;
  if (dragMode === 'line') {
    set({ draft: null, line: lineOf(start, end) });
  } else {
    set({ draft: null, spectrumArea: areaOf(start, end) });
  }
});

$('draw-mode').addEventListener('change', () => set({ drawMode: $('draw-mode').value }));
$('show-fourier').addEventListener('change', () => set({ fourier: $('show-fourier').checked }));

slider.addEventListener('input', () => goTo(slider.value));
imageInput.addEventListener('change', () => goTo(imageInput.value));
minusInput.addEventListener('change', () => {
  set({ view: { minus: wholeNumber(minusInput, 0, state.dataSet.images - 1, state.view.minus) } });
});
windowInput.addEventListener('change', () => {
  set({ view: { window: wholeNumber(windowInput, 1, 65535, state.view.window) } });
});
// The images of a peak or a gap map: any of the data set's, the first of a
// peak's at most its last.
const peakFirst = $('peak-first');
const peakLast = $('peak-last');
const gapCentre = $('gap-centre');
const gapRange = $('gap-range');
peakFirst.addEventListener('change', () => {
  const { last } = mapRange({ ...state.view, mode: 'peak' });
  set({ view: { peakFirst: wholeNumber(peakFirst, 0, last, state.view.peakFirst) } });
});
peakLast.addEventListener('change', () => {
  const { last } = mapRange({ ...state.view, mode: 'peak' });
  set({ view: { peakLast: wholeNumber(peakLast, state.view.peakFirst, state.dataSet.images - 1, last) } });
});
gapCentre.addEventListener('change', () => {
  const { centre } = mapRange({ ...state.view, mode: 'gap' });
  set({ view: { gapCentre: wholeNumber(gapCentre, 0, state.dataSet.images - 1, centre) } });
});
gapRange.addEventListener('change', () => {
  set({ view: { gapRange: wholeNumber(gapRange, 1, 65535, state.view.gapRange) } });
});
// The Fourier view's transform, and what a drag on it does.
for (const id of ['fourier-window', 'fourier-symmetry', 'fourier-mirror']) {
  $(id).addEventListener('change', () => set({
    fourierOptions: {
      apodise: $('fourier-window').value,
      symmetry: Number($('fourier-symmetry').value),
      mirror: $('fourier-mirror').checked,
    },
  }));
}
$('fourier-draw').addEventListener('change', () => set({ qDrawMode: $('fourier-draw').value }));
// The wheel over a number field being typed in steps it. Chromium would
// step it on its own but tell only 'input', which would leave the field
// showing another number than the image; Firefox would not step it.
for (const field of [imageInput, minusInput, windowInput, peakFirst, peakLast, gapCentre, gapRange]) {
  field.addEventListener('wheel', (event) => {
    if (document.activeElement !== field || event.deltaY === 0) {
      return;
    }
    event.preventDefault();
    field.value = String((Math.round(Number(field.value)) || 0) + (event.deltaY < 0 ? 1 : -1));
    field.dispatchEvent(new Event('change'));
  }, { passive: false });
}
// The image stays where it was, unless the new view has no such image.
viewMode.addEventListener('change', () => {
  const mode = viewMode.value;
  set({ view: { mode }, k: imageWithin(state.k, mode) });
});
// A bias or a scan size typed in; fields that give none (a note says why) give none.
for (const field of [biasFirst, biasLast]) {
  field.addEventListener('change', () => set({ bias: readBiasFields().bias }));
}
for (const field of [scanWidth, scanHeight]) {
  field.addEventListener('change', () => set({ scanSize: readScanSizeFields().scanSize }));
}

// A click on the spectrum plot shows the image under the mouse.
$('spectrum-plot').addEventListener('click', (event) => {
  const k = imageAtPlot(event);
  if (k !== null) {
    goTo(k);
  }
});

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
  document.title = `Data set ${d.fileNumber} – citsconv-view`;
}

// A measurement still running adds pixels to the file: the page looks
// every two seconds and shows them.
async function watchFile() {
  try {
    const d = await fetchDataSet();
    if (d.fileBytes !== state.dataSet.fileBytes) {
      await set({ dataSet: d });
    }
  } catch (error) {
    setStatus(String(error.message));
  }
  setTimeout(watchFile, 2000);
}

// The controls as the state has them: at the start, where a reload may
// have left the browser's memory of them in the fields, and after every
// change of the user's choices.
function showControls() {
  viewMode.value = state.view.mode;
  minusInput.value = String(state.view.minus);
  minusInput.hidden = state.view.mode !== 'minus';
  windowInput.value = String(state.view.window);
  $('window-field').hidden = !['slope', 'mean', 'peak', 'gap'].includes(state.view.mode);
  $('peak-fields').hidden = state.view.mode !== 'peak';
  $('gap-fields').hidden = state.view.mode !== 'gap';
  if (state.dataSet) {
    const peak = mapRange({ ...state.view, mode: 'peak' });
    const gap = mapRange({ ...state.view, mode: 'gap' });
    peakFirst.value = String(peak.first);
    peakLast.value = String(peak.last);
    gapCentre.value = String(gap.centre);
    gapRange.value = String(gap.range);
  }
  $('draw-mode').value = state.drawMode;
  $('show-fourier').checked = state.fourier;
  $('fourier-window').value = state.fourierOptions.apodise;
  $('fourier-symmetry').value = String(state.fourierOptions.symmetry);
  $('fourier-mirror').checked = state.fourierOptions.mirror;
  $('fourier-draw').value = state.qDrawMode;
  imageInput.value = String(state.k);
  slider.value = String(state.k);
}

// The images the slider and the fields can choose, for the data set and the view.
function showLimits() {
  if (!state.dataSet) {
    return;
  }
  slider.max = String(lastImage());
  imageInput.max = String(lastImage());
  minusInput.max = String(state.dataSet.images - 1);
  // A difference of neighbours and a slope need two images at the least.
  for (const field of [peakFirst, peakLast, gapCentre]) {
    field.max = String(state.dataSet.images - 1);
  }
  for (const mode of ['conductance', 'slope', 'peak', 'gap']) {
    viewMode.querySelector(`option[value="${mode}"]`).disabled = state.dataSet.images < 2;
  }
}

// The bias's and the scan size's fields as the state has them, where they
// do not say so already: at the start (the address's or the server's) and
// on Back and Forward. Fields that give none, with a note why, are left as
// they are while the state has none.
function showCalibration() {
  const fill = (first, last, message, typed, wanted) => {
    if (String(typed) !== String(wanted)) {
      [first.value, last.value] = wanted ?? ['', ''];
      message.hidden = true;
    }
  };
  const bias = readBias(biasFirst.value, biasLast.value).bias;
  fill(biasFirst, biasLast, $('bias-message'), bias && [bias.first, bias.last], state.bias && [state.bias.first, state.bias.last]);
  const size = readScanSize(scanWidth.value, scanHeight.value).scanSize;
  fill(scanWidth, scanHeight, $('scan-message'), size && [size.width, size.height],
    state.scanSize && [state.scanSize.width, state.scanSize.height]);
}

async function start() {
  startImagePanel();
  startSpectrumPanel();
  startKept();
  startLineCutPanel();
  startFourierPanel();
  startQCutPanel();
  startOverlay();
  startZoom();
  startFigures();
  startColourControls();
  // The limits first: the slider keeps no value beyond its maximum.
  subscribe(['view.mode', 'dataSet'], showLimits);
  subscribe(['k', 'view', 'drawMode', 'fourier', 'fourierOptions', 'qDrawMode', 'dataSet'], showControls);
  subscribe(['dataSet'], describeDataSet);
  subscribe(['bias', 'scanSize'], showCalibration);
  showControls();

  setProblem('storageBlocked', storageBlocked);
  if (!token) {
    setProblem('noToken', true);
    return;
  }
  let dataSet;
  try {
    dataSet = await fetchDataSet();
  } catch (error) {
    setStatus(String(error.message));
    return;
  }
  // What the address holds, else the whole image's mean spectrum, the
  // server's bias and scan size; kept in the address from now on.
  const shown = set({ dataSet, ...readAddress(dataSet) });
  startAddress();
  await shown;
  setTimeout(watchFile, 2000);
}

start();
