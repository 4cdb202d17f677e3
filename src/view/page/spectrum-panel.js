// The spectrum panel: the spectrum of a pixel, or the mean spectrum of a
// rectangle (of the whole image until the user picks one), with its slope
// over the window, and the spectra kept beside it, each in its own colour;
// its caption, the readout at the current image or the one under the
// mouse, and the CSV download.
import { download, fetchSpectrum, isAborted, spectrumAddress, superseding } from './api.js';
import { whenResized } from './canvas.js';
import { drawSpectrum, shownColour } from './spectrum.js';
import { formatValue } from './numbers.js';
import { setStatus } from './status.js';
import {
  areaInNm, biasText, imageAxis, imageName, placeInNm, placeName, sameArea, scanSizeText, set, slopeMeasure, state, subscribe,
} from './state.js';

const $ = (id) => document.getElementById(id);

// Only the answer to the latest request is shown, whatever order they come
// in; the one before is aborted.
let latest = 0;
const spectra = superseding();

export function wholeImage(dataSet) {
  return { x: 0, y: 0, width: dataSet.columns, height: dataSet.rows, whole: true };
}

function isPixel(area) {
  return area.width === 1 && area.height === 1;
}

// Fetches the spectrum of the area wanted with the current window and
// shows it; a failure is told in the status line.
async function showSpectrum() {
  const area = state.spectrumArea;
  if (!area) {
    return;
  }
  const ticket = ++latest;
  const window = state.view.window;
  let answer;
  try {
    answer = await fetchSpectrum(area, window, state.bias, spectra.next());
  } catch (error) {
    if (ticket === latest && !isAborted(error)) {
      setStatus(String(error.message));
    }
    return;
  }
  if (ticket !== latest) {
    return;
  }
  set({ spectrum: { area, window, ...answer } });
}

// The caption: the place, with its size (or the pixel's place) in nm where
// the page has a scan size.
function captionOf(area) {
  const nm = areaInNm(area.width, area.height);
  const size = `${area.width} × ${area.height} pixels${nm ? ` (${nm})` : ''}`;
  if (area.whole) {
    // The whole scan, its size as given.
    const scan = state.scanSize ? ` (${state.scanSize.width} × ${state.scanSize.height} nm)` : '';
    return `Mean spectrum of the whole image, ${area.width} × ${area.height} pixels${scan}. `
      + 'Click a pixel for its spectrum, or drag a rectangle for the mean spectrum of its pixels.';
  }
  if (isPixel(area)) {
    const place = placeInNm(area.x, area.y);
    return `Spectrum of pixel x ${area.x}, y ${area.y}${place ? ` ${place}` : ''}`;
  }
  return `Mean spectrum of ${size} from x ${area.x}, y ${area.y}`;
}

// The file the CSV button gives, with the window and the bias, which the
// file's columns follow, and the scan size.
function csvDownload() {
  const { area, window } = state.spectrum;
  return {
    address: spectrumAddress(area, window, state.bias, scanSizeText(), biasText()),
    name: isPixel(area)
      ? `ts${state.dataSet.fileNumber}_x${area.x}_y${area.y}.csv`
      : `ts${state.dataSet.fileNumber}_x${area.x}_y${area.y}_${area.width}x${area.height}.csv`,
  };
}

// The caption, and the CSV button once there is a spectrum; the button
// names the address it downloads (without the token, which goes in the
// request's header).
function showDownload() {
  if (!state.spectrum) {
    return;
  }
  $('spectrum-caption').textContent = captionOf(state.spectrum.area);
  const button = $('download-csv');
  button.dataset.address = csvDownload().address;
  button.hidden = false;
}

async function downloadSpectrum() {
  if (!state.spectrum) {
    return;
  }
  const { address, name } = csvDownload();
  try {
    await download(address, name);
  } catch (error) {
    setStatus(String(error.message));
  }
}

// The image under the mouse in the plot, or null; where the plot was last
// drawn, { left, width, top, bottom } in CSS pixels.
let pointed = null;
let layout = null;

// The place a spectrum is named by in the legend.
function nameOf(area) {
  return area.whole ? 'whole image, mean' : placeName(area);
}

// Draws the spectrum held: after a new one, another image shown, bias or
// size of the panel, a spectrum kept or removed, or the mouse moved over
// another image.
function drawCurrentSpectrum() {
  const spectrum = state.spectrum;
  if (!spectrum) {
    return;
  }
  const slope = slopeMeasure();
  const perVolt = (slopes) => slopes.map((v) => (v === null ? null : v * slope.factor));
  // The image shown, which the image panel's answers follow.
  const current = Math.min(state.shown?.k ?? state.k, spectrum.values.length - 1);
  const keptAs = state.kept.find((curve) => sameArea(curve.area, spectrum.area));
  // Kept ones from the page's address have their values once fetched.
  const others = state.kept.filter((curve) => curve !== keptAs && curve.values !== null);
  const name = nameOf(spectrum.area);
  layout = drawSpectrum($('spectrum-plot'), {
    curves: [
      // Beside kept spectra, the current one is told as the one shown.
      { values: spectrum.values, slopes: perVolt(spectrum.slopes), colour: keptAs?.colour ?? shownColour,
        name: state.kept.length > 0 ? `shown: ${name}` : name },
      ...others.map((curve) => ({ values: curve.values, slopes: perVolt(curve.slopes), colour: curve.colour, name: nameOf(curve.area) })),
    ],
    current,
    pointed: pointed !== null && pointed < spectrum.values.length ? pointed : null,
    axis: imageAxis(),
    valueTitle: `${state.kept.length > 0 || isPixel(spectrum.area) ? 'value' : 'mean value'} (counts)`,
    slopeTitle: `${slope.name} (${slope.unit})`,
    slopeNote: `${slope.name} over ±${spectrum.window} images`,
  });
  showSpectrumReadout();
}

// The value and slope of the spectrum shown at the image under the mouse,
// else at the image marked, by number and bias.
function showSpectrumReadout() {
  const spectrum = state.spectrum;
  const k = pointed ?? Math.min(state.shown?.k ?? state.k, spectrum.values.length - 1);
  if (k >= spectrum.values.length) {
    return;
  }
  const valueName = isPixel(spectrum.area) ? 'value' : 'mean value';
  const slope = slopeMeasure();
  const value = spectrum.values[k];
  const slopeValue = spectrum.slopes[k];
  $('spectrum-readout').textContent = `${imageName(k)}:  ${valueName} ${value === null ? 'not measured' : formatValue(value)}`
    + `,  ${slope.name} ${slopeValue === null ? 'not measured' : `${formatValue(slopeValue * slope.factor)} ${slope.unit}`}`;
}

// The image whose place on the horizontal axis is nearest the mouse, over
// the plots, or null.
export function imageAtPlot(event) {
  if (!layout || !state.spectrum) {
    return null;
  }
  const box = $('spectrum-plot').getBoundingClientRect();
  const x = event.clientX - box.left;
  const y = event.clientY - box.top;
  if (x < layout.left - 6 || x > layout.left + layout.width + 6 || y < layout.top || y > layout.bottom) {
    return null;
  }
  const axis = imageAxis();
  const images = state.spectrum.values.length;
  const value = axis.low + ((x - layout.left) / layout.width) * (axis.high - axis.low);
  // The images lie evenly along the axis.
  const step = images > 1 ? axis.at(1) - axis.at(0) : 1;
  return Math.max(0, Math.min(images - 1, Math.round((value - axis.at(0)) / step)));
}

function point(k) {
  if (k !== pointed) {
    pointed = k;
    $('spectrum-plot').style.cursor = k === null ? '' : 'pointer';
    drawCurrentSpectrum();
  }
}

export function startSpectrumPanel() {
  subscribe(['spectrumArea', 'view.window', 'dataSet'], showSpectrum);
  subscribe(['spectrum', 'shown', 'bias', 'kept'], drawCurrentSpectrum);
  subscribe(['spectrum', 'bias', 'scanSize'], showDownload);
  whenResized($('spectrum'), drawCurrentSpectrum);
  $('download-csv').addEventListener('click', downloadSpectrum);
  // A click on the plot shows the image under the mouse (see main.js).
  $('spectrum-plot').addEventListener('mousemove', (event) => point(imageAtPlot(event)));
  $('spectrum-plot').addEventListener('mouseleave', () => point(null));
  $('spectrum-plot').title = 'Click to show this image';
}
