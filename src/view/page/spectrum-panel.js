// The spectrum panel: the spectrum of a pixel, or the mean spectrum of a
// rectangle (of the whole image until the user picks one), with its slope
// over the window, and the spectra kept beside it, each in its own colour;
// its caption, the readout at the current image, and the CSV download.
import { download, fetchSpectrum, isAborted, spectrumAddress, superseding } from './api.js';
import { whenResized } from './canvas.js';
import { drawSpectrum } from './spectrum.js';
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

// Draws the spectrum held: after a new one, another image shown, bias or
// size of the panel, or a spectrum kept or removed.
function drawCurrentSpectrum() {
  const spectrum = state.spectrum;
  if (!spectrum) {
    return;
  }
  const single = isPixel(spectrum.area);
  const valueName = single ? 'value' : 'mean value';
  const slope = slopeMeasure();
  const perVolt = (slopes) => slopes.map((v) => (v === null ? null : v * slope.factor));
  // The image shown, which the image panel's answers follow.
  const current = Math.min(state.shown?.k ?? state.k, spectrum.values.length - 1);
  const keptAs = state.kept.find((curve) => sameArea(curve.area, spectrum.area));
  const others = state.kept.filter((curve) => curve !== keptAs);
  drawSpectrum($('spectrum-plot'), {
    values: spectrum.values,
    slopes: perVolt(spectrum.slopes),
    current,
    axis: imageAxis(),
    valueTitle: `${state.kept.length > 0 ? 'value' : valueName} (counts)`,
    slopeTitle: `${slope.name} (${slope.unit})`,
    // Beside kept spectra, the current one is told by its place.
    valueLegend: state.kept.length > 0 ? `shown: ${placeName(spectrum.area)}` : valueName,
    slopeLegend: `${slope.name}, window ±${spectrum.window} images`,
    kept: others.map((curve) => ({ values: curve.values, slopes: perVolt(curve.slopes), colour: curve.colour })),
    colour: keptAs?.colour,
  });
  // The image marked, by number and bias, with its value and slope.
  const value = spectrum.values[current];
  const slopeValue = spectrum.slopes[current];
  $('spectrum-readout').textContent = `${imageName(current)}:  ${valueName} ${value === null ? 'not measured' : formatValue(value)}`
    + `,  ${slope.name} ${slopeValue === null ? 'not measured' : `${formatValue(slopeValue * slope.factor)} ${slope.unit}`}`;
}

export function startSpectrumPanel() {
  subscribe(['spectrumArea', 'view.window', 'dataSet'], showSpectrum);
  subscribe(['spectrum', 'shown', 'bias', 'kept'], drawCurrentSpectrum);
  subscribe(['spectrum', 'bias', 'scanSize'], showDownload);
  whenResized($('spectrum'), drawCurrentSpectrum);
  $('download-csv').addEventListener('click', downloadSpectrum);
}
