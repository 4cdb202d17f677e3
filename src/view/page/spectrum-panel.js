// The spectrum panel: the spectrum of a pixel, or the mean spectrum of a
// rectangle (of the whole image until the user picks one), with its slope
// over the window; its caption, the readout at the current image, and the
// CSV download.
import { fetchSpectrum, spectrumAddress } from './api.js';
import { biasUnit, imageBias } from './bias.js';
import { formatValue } from './numbers.js';
import { drawSpectrum } from './spectrum.js';
import { setStatus } from './status.js';
import { imageName, perVolt, state } from './state.js';

const $ = (id) => document.getElementById(id);

// Only the answer to the latest request is shown, whatever order they come in.
let latest = 0;

export function wholeImage() {
  const { columns, rows } = state.dataSet;
  return { x: 0, y: 0, width: columns, height: rows, whole: true };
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
}

function captionOf(area) {
  if (area.whole) {
    return `Mean spectrum of the whole image, ${area.width} × ${area.height} pixels. `
      + 'Click a pixel for its spectrum, or drag a rectangle for the mean spectrum of its pixels.';
  }
  return area.width === 1 && area.height === 1
    ? `Spectrum of pixel x ${area.x}, y ${area.y}`
    : `Mean spectrum of ${area.width} × ${area.height} pixels from x ${area.x}, y ${area.y}`;
}

// The CSV link: its address carries the window and the bias, which the
// file's columns follow.
export function showDownload() {
  if (!state.spectrum) {
    return;
  }
  const { area, window } = state.spectrum;
  const link = $('download-csv');
  link.href = spectrumAddress(area, window, state.bias);
  const single = area.width === 1 && area.height === 1;
  link.download = single
    ? `ts${state.dataSet.fileNumber}_x${area.x}_y${area.y}.csv`
    : `ts${state.dataSet.fileNumber}_x${area.x}_y${area.y}_${area.width}x${area.height}.csv`;
  link.hidden = false;
}

// The horizontal axis: the bias where it is known (in mV or V), else the
// image number.
function horizontalAxis() {
  const images = state.dataSet.images;
  if (state.bias && images > 1) {
    const unit = biasUnit(state.bias);
    const ends = [state.bias.firstVolts * unit.perVolt, state.bias.lastVolts * unit.perVolt];
    return {
      low: Math.min(...ends),
      high: Math.max(...ends),
      whole: false,
      title: `bias (${unit.name})`,
      at: (k) => imageBias(state.bias, images, k) * unit.perVolt,
    };
  }
  return { low: 0, high: Math.max(images - 1, 1), whole: true, title: 'CITS image', at: (k) => k };
}

// The slope's name, unit and factor from the slope per image step.
function slopeMeasure() {
  const factor = perVolt();
  return factor === null
    ? { name: 'slope', unit: 'counts/image', factor: 1 }
    : { name: 'dI/dV', unit: 'counts/V', factor };
}

// Draws the spectrum held again: after another image, bias or size of the window.
export function drawCurrentSpectrum() {
  const spectrum = state.spectrum;
  if (!spectrum) {
    return;
  }
  const single = spectrum.area.width === 1 && spectrum.area.height === 1;
  const valueName = single ? 'value' : 'mean value';
  const slope = slopeMeasure();
  const current = Math.min(state.k, spectrum.values.length - 1);
  drawSpectrum($('spectrum-plot'), {
    values: spectrum.values,
    slopes: spectrum.slopes.map((v) => (v === null ? null : v * slope.factor)),
    current,
    axis: horizontalAxis(),
    valueTitle: `${valueName} (counts)`,
    slopeTitle: `${slope.name} (${slope.unit})`,
    valueLegend: valueName,
    slopeLegend: `${slope.name}, window ±${spectrum.window} images`,
  });
  // The image marked, by number and bias, with its value and slope.
  const value = spectrum.values[current];
  const slopeValue = spectrum.slopes[current];
  $('spectrum-readout').textContent = `${imageName(current)}:  ${valueName} ${value === null ? 'not measured' : formatValue(value)}`
    + `,  ${slope.name} ${slopeValue === null ? 'not measured' : `${formatValue(slopeValue * slope.factor)} ${slope.unit}`}`;
}
