// The Fourier panel: the magnitude of the 2-D Fourier transform of the map
// shown, |F|, on a logarithmic scale in colours of its own, the zero
// frequency in the middle; periodic patterns (the lattice, standing waves)
// are spots and rings. It follows the image while the user steps; the
// readout gives the frequency under the mouse.
import { fetchFourier, fourierAddress, isAborted, superseding } from './api.js';
import { whenResized } from './canvas.js';
import { drewWith } from './colour-controls.js';
import { contrastRange } from './colours.js';
import { drawColourBar, drawImage, scaled } from './image.js';
import { formatValue } from './numbers.js';
import { describeView } from './image-panel.js';
import { whileReading } from './progress.js';
import { perImage, pixelSize, scanSizeText, set, state, subscribe } from './state.js';
import { placeCanvas } from './zoom.js';

const $ = (id) => document.getElementById(id);
const canvas = $('fourier');

// Magnitudes become log10(|F| + floor), the floor a millionth of the
// largest: a view whose mean is taken away has |F(0, 0)| = 0, and a
// zero must not be minus infinity.
export function logMagnitudes(magnitudes) {
  let largest = 0;
  for (const m of magnitudes) {
    if (Math.abs(m) > largest) {
      largest = Math.abs(m);
    }
  }
  const floor = largest > 0 && Number.isFinite(largest) ? largest * 1e-6 : 1;
  return Float64Array.from(magnitudes, (m) => (Number.isNaN(m) ? NaN : Math.log10(Math.abs(m) + floor)));
}

// Sizes the view's frame to the panel's width and the window's height
// (less the panel's title, colour bar and readout), with square pixels:
// the page scrolls to it, with the image panel held in sight. The view is
// drawn in the frame as the zoom says.
function fitFourier() {
  if (!state.dataSet || !state.fourier) {
    return;
  }
  const { columns, rows } = state.dataSet;
  if (!columns || !rows) {
    return;
  }
  const panel = $('fourier-panel');
  const frame = $('fourier-area');
  const roomWidth = panel.clientWidth - 24;
  const roomHeight = Math.max(window.innerHeight - (panel.offsetHeight - frame.offsetHeight) - 16, 160);
  const scale = Math.max(Math.min(roomWidth / columns, roomHeight / rows), 0.05);
  frame.style.width = `${Math.floor(columns * scale)}px`;
  frame.style.height = `${Math.floor(rows * scale)}px`;
  placeCanvas('fourier');
}

// A view on its way, and another wished for meanwhile: the one on its way
// is aborted (as it is when the panel closes), and only the latest is
// fetched next. Views are told apart by their addresses, which hold the
// map and the transform's options.
let loading = false;
let again = false;
let loadingAddress = null;
const views = superseding();

// The address of the Fourier view wanted, or null where there is none: a
// peak or a gap map is no view of an image.
function wantedAddress() {
  if (!state.fourier || !state.shown || !perImage(state.shown.request.kind)) {
    return null;
  }
  return fourierAddress(state.shown.request, state.fourierOptions, scanSizeText());
}

// Fetches and draws the Fourier view of the map shown.
async function showFourier() {
  const address = wantedAddress();
  if (address === null) {
    views.abort();
    if (state.fourier && state.shown) {
      $('fourier-caption').textContent = 'No Fourier view of a peak or gap map: it is made of one image\'s view';
    }
    return;
  }
  if (address === state.fourierShown?.address && state.fourierShown.dataSet === state.dataSet) {
    return;
  }
  if (loading) {
    again = true;
    if (address !== loadingAddress) {
      views.abort();
    }
    return;
  }
  const { k, request } = state.shown;
  const options = state.fourierOptions;
  const dataSet = state.dataSet;
  loading = true;
  loadingAddress = address;
  again = false;
  try {
    // |F| in the unit of the map as shown.
    const magnitudes = scaled(await whileReading(fetchFourier(address, views.next())),
      Math.abs(describeView(request).scale));
    set({ fourierShown: { k, request, options, address, dataSet, magnitudes, logs: logMagnitudes(magnitudes) } });
  } catch (error) {
    // Too large a map, or a viewer built without the transform: said where the view would be.
    if (!isAborted(error)) {
      $('fourier-caption').textContent = `No Fourier view: ${error.message}`;
    }
  } finally {
    loading = false;
  }
  if (again && wantedAddress() !== address) {
    await showFourier();
  }
}

// The transform's options, as the caption says them: ", Hann window, 6-fold
// symmetrised, mirrored across u".
export function optionsText({ apodise, symmetry, mirror }) {
  return `${apodise === 'hann' ? ', Hann window' : ''}${symmetry > 1 ? `, ${symmetry}-fold symmetrised` : ''}`
    + `${mirror ? ', mirrored across u' : ''}`;
}

// Draws the view held: after new magnitudes or other colours.
function drawFourier() {
  const shown = state.fourierShown;
  if (!shown || !state.fourier) {
    return;
  }
  const { columns, rows } = state.dataSet;
  if (shown.magnitudes.length !== columns * rows) {
    return;
  }
  const colours = state.colours.fourier;
  const range = contrastRange(shown.logs, colours);
  drawImage(canvas, shown.logs, columns, rows, colours.map, ...range);
  const what = describeView(shown.request);
  drawColourBar($('fourier-bar'), {
    mapName: colours.map,
    low: range[0],
    high: range[1],
    withMissing: false,
    title: `log₁₀ |F| (|F| in ${what.unit})`,
  });
  $('fourier-caption').textContent = `|F| of the ${what.quantity} of ${what.source}${optionsText(shown.options)}, log scale, `
    + 'zero frequency in the middle';
  // The caption may have taken another line.
  fitFourier();
  showFourierReadout();
  drewWith('fourier', range);
  // Turned on, the view is brought into sight (see the line cut's).
  if (!revealed) {
    revealed = true;
    $('fourier-panel').scrollIntoView({ block: 'nearest' });
  }
}

// The frequency under the mouse: u across, v down, in cycles per pixel,
// or per nm where the page has a scan size; column c's is
// (c - ⌊columns/2⌋) / (columns dx).
let hovered = null;

function showFourierReadout() {
  const shown = state.fourierShown;
  const readout = $('fourier-readout');
  if (!shown || !hovered) {
    readout.textContent = '\u00a0';
    return;
  }
  const { columns, rows } = state.dataSet;
  const { c, r } = hovered;
  const size = pixelSize();
  const u = (c - Math.floor(columns / 2)) / (columns * (size?.dx ?? 1));
  const v = (r - Math.floor(rows / 2)) / (rows * (size?.dy ?? 1));
  const frequency = Math.hypot(u, v);
  const magnitude = `|F| ${formatValue(shown.magnitudes[r * columns + c])}`;
  if (size) {
    const period = frequency > 0 ? `, period ${formatValue(1 / frequency)} nm` : '';
    readout.textContent = `u ${formatValue(u)}  v ${formatValue(v)}  |f| ${formatValue(frequency)} /nm${period}:  ${magnitude}`;
    return;
  }
  const period = frequency > 0 ? `, period ${formatValue(1 / frequency)} pixels` : '';
  readout.textContent = `u ${formatValue(u)}  v ${formatValue(v)} /pixel${period}:  ${magnitude}`;
}

// Whether the view was brought into sight since it was turned on.
let revealed = false;

function showPanel() {
  $('fourier-panel').hidden = !state.fourier;
  revealed = revealed && state.fourier;
}

export function startFourierPanel() {
  subscribe(['fourier'], showPanel);
  subscribe(['shown', 'fourier', 'fourierOptions', 'scanSize'], showFourier);
  subscribe(['fourierShown', 'colours.fourier', 'fourier'], drawFourier);
  subscribe(['scanSize'], showFourierReadout);
  whenResized($('fourier-panel'), () => (state.fourierShown ? drawFourier() : fitFourier()));
  window.addEventListener('resize', fitFourier);

  canvas.addEventListener('mousemove', (event) => {
    if (!state.fourierShown) {
      return;
    }
    const box = canvas.getBoundingClientRect();
    const { columns, rows } = state.dataSet;
    hovered = {
      c: Math.max(0, Math.min(columns - 1, Math.floor(((event.clientX - box.left) / box.width) * columns))),
      r: Math.max(0, Math.min(rows - 1, Math.floor(((event.clientY - box.top) / box.height) * rows))),
    };
    showFourierReadout();
  });
}
