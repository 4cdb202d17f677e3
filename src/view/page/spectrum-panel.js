// The spectrum panel: the spectrum of a pixel, or the mean spectrum of a
// rectangle (of the whole image until the user picks one), with its slope
// over the window, and the spectra kept beside it, each in its own colour;
// its caption, the readout at the current image, and the CSV download.
import { download, fetchSpectrum, spectrumAddress } from './api.js';
import { drawSpectrum } from './spectrum.js';
import { formatValue } from './numbers.js';
import { setStatus } from './status.js';
import { imageAxis, imageName, placeName, sameArea, slopeMeasure, state } from './state.js';

const $ = (id) => document.getElementById(id);

// Only the answer to the latest request is shown, whatever order they come in.
let latest = 0;

// Told after every new spectrum shown (the kept list's button follows it).
let onShown = () => {};
export function whenSpectrumShown(callback) {
  onShown = callback;
}

export function wholeImage() {
  const { columns, rows } = state.dataSet;
  return { x: 0, y: 0, width: columns, height: rows, whole: true };
}

export function isPixel(area) {
  return area.width === 1 && area.height === 1;
}

// Fetches the spectrum of the area with the current window and shows it;
// a failure is told in the status line.
export async function showSpectrum(area) {
  state.spectrumArea = area;
  const ticket = ++latest;
  const window = state.view.window;
  let answer;
  try {
    answer = await fetchSpectrum(area, window, state.bias);
  } catch (error) {
    if (ticket === latest) {
      setStatus(String(error.message));
    }
    return;
  }
  if (ticket !== latest) {
    return;
  }
  state.spectrum = { area, window, ...answer };
  drawCurrentSpectrum();
  $('spectrum-caption').textContent = captionOf(area);
  showDownload();
  onShown();
}

function captionOf(area) {
  if (area.whole) {
    return `Mean spectrum of the whole image, ${area.width} × ${area.height} pixels. `
      + 'Click a pixel for its spectrum, or drag a rectangle for the mean spectrum of its pixels.';
  }
  return isPixel(area)
    ? `Spectrum of pixel x ${area.x}, y ${area.y}`
    : `Mean spectrum of ${area.width} × ${area.height} pixels from x ${area.x}, y ${area.y}`;
}

// The file the CSV button gives, with the window and the bias, which the
// file's columns follow.
function csvDownload() {
  const { area, window } = state.spectrum;
  return {
    address: spectrumAddress(area, window, state.bias),
    name: isPixel(area)
      ? `ts${state.dataSet.fileNumber}_x${area.x}_y${area.y}.csv`
      : `ts${state.dataSet.fileNumber}_x${area.x}_y${area.y}_${area.width}x${area.height}.csv`,
  };
}

// The CSV button, once there is a spectrum; it names the address it
// downloads (without the token, which goes in the request's header).
export function showDownload() {
  if (!state.spectrum) {
    return;
  }
  const button = $('download-csv');
  button.dataset.address = csvDownload().address;
  button.hidden = false;
}

export async function downloadSpectrum() {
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

// Draws the spectrum held again: after another image, bias, size of the
// window, or a spectrum kept or removed.
export function drawCurrentSpectrum() {
  const spectrum = state.spectrum;
  if (!spectrum) {
    return;
  }
  const single = isPixel(spectrum.area);
  const valueName = single ? 'value' : 'mean value';
  const slope = slopeMeasure();
  const perVolt = (slopes) => slopes.map((v) => (v === null ? null : v * slope.factor));
  const current = Math.min(state.k, spectrum.values.length - 1);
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
