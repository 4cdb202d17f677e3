// The line cut panel: the spectra of the points of a line drawn on the
// image, as a picture: one row per point, from the line's start down, one
// column per CITS image (by rising bias where there is one), in colours
// of its own; its axes and the current image's mark on a canvas over it,
// its colour bar, the readout under the mouse and the TIFF download. The values are the images' in the image and
// difference views, the slopes or means in those views.
import { download, fetchLineCut, isAborted, lineCutAddress, superseding } from './api.js';
import { cellUnder, clearPlot, drawFrame, drawImageMark, drawXAxis, drawYAxis } from './axes.js';
import { sharpContext, whenResized } from './canvas.js';
import { drewWith } from './colour-controls.js';
import { contrastRange } from './colours.js';
import { drawColourBar, drawImage, scaled } from './image.js';
import { formatValue } from './numbers.js';
import { whileReading } from './progress.js';
import { setStatus } from './status.js';
import {
  calibration, cutColourSlot, distanceAlong, imageAxis, imageName, lineCutRequest, lineLengthText, nmText, pixelSize, set,
  slopeAnswer, state, subscribe,
} from './state.js';

const $ = (id) => document.getElementById(id);
const cutCanvas = $('linecut');

// The number of points of the line, and point i: as the server takes them,
// the pixel nearest the line at every step of the longer side.
export function pointCount(line) {
  return Math.max(Math.abs(line.x1 - line.x0), Math.abs(line.y1 - line.y0)) + 1;
}

export function linePoint(line, i) {
  const steps = pointCount(line) - 1;
  if (steps === 0) {
    return { x: line.x0, y: line.y0 };
  }
  // floor(i d / steps + 1/2) in whole numbers: exact for any line.
  const along = (from, to) => from + Math.floor((2 * i * (to - from) + steps) / (2 * steps));
  return { x: along(line.x0, line.x1), y: along(line.y0, line.y1) };
}

// The line's length from its start pixel's centre to its end pixel's: in
// nm where the page has a scan size, else in pixels.
function lineLength(line) {
  return distanceAlong(line, line.x1, line.y1);
}

// A downward sweep is drawn with its last image left, so that the bias rises to the right as on the axis.
function reversed() {
  return state.bias !== null && state.bias.lastVolts < state.bias.firstVolts;
}

// What the cut's values are: { name, quantity (with the window), unit,
// scale (to that unit), whole }.
export function describe(cut) {
  if (cut.kind === 'value') {
    return { name: 'value', quantity: 'value', unit: 'counts', scale: 1, whole: true };
  }
  if (cut.kind === 'mean') {
    return { name: 'mean', quantity: `mean over ±${cut.window} images`, unit: 'counts', scale: 1, whole: false };
  }
  const slope = slopeAnswer(cut.bias);
  return {
    name: slope.name, quantity: `${slope.name} over ±${cut.window} images`, unit: slope.unit, scale: slope.scale, whole: false,
  };
}

// Only the answer to the latest request is shown; the one before is aborted.
let latest = 0;
const cuts = superseding();
// The line, the cut and the data set fetched last.
let asked = null;
// The point and image under the mouse, { point, k }, or null.
let hovered = null;
// The line whose cut was brought into sight last.
let revealed = null;

// Whether the cut wanted is the one fetched last: the same line (as drawn,
// not only where), values, slopes or means, and window, of the same file.
function isAsked() {
  const cut = lineCutRequest();
  return asked !== null && asked.line === state.line && asked.dataSet === state.dataSet
    && asked.cut.kind === cut.kind && asked.cut.window === cut.window && asked.cut.bias === cut.bias;
}

// Fetches the cut of the line drawn, as the view wants it, and shows it.
async function showLineCut() {
  const line = state.line;
  if (!line || !state.dataSet || isAsked()) {
    return;
  }
  const cut = lineCutRequest();
  asked = { line, cut, dataSet: state.dataSet };
  const ticket = ++latest;
  let answer;
  try {
    answer = await whileReading(fetchLineCut(line, cut, cuts.next()));
  } catch (error) {
    if (ticket === latest && !isAborted(error)) {
      // Asked for again at the next wish.
      asked = null;
      setStatus(String(error.message));
    }
    return;
  }
  if (ticket !== latest) {
    return;
  }
  if (state.lineCut?.line !== line) {
    hovered = null;
  }
  set({ lineCut: { line, cut, ...answer } });
}

// The box of the picture inside the panel's area, in CSS pixels.
function boxOf(width, height) {
  const left = 64;
  const top = 10;
  return { left, top, width: Math.max(width - left - 14, 10), height: Math.max(height - top - 46, 10) };
}

// Draws the cut held: after new values, other colours or bias, or a new
// size of the panel.
function drawLineCut() {
  const shown = state.lineCut;
  if (!shown) {
    return;
  }
  const { points, images } = shown;
  const what = describe(shown.cut);
  // The contrast and the colours from the values as shown: on a downward
  // sweep a slope per volt has the other sign than one per image step.
  const values = scaled(shown.values, what.scale);
  let pixels = values;
  if (reversed()) {
    pixels = new Float64Array(values.length);
    for (let i = 0; i < points; i++) {
      for (let j = 0; j < images; j++) {
        pixels[i * images + j] = values[i * images + images - 1 - j];
      }
    }
  }
  const slot = cutColourSlot(shown.cut.kind);
  const colours = state.colours[slot];
  const range = contrastRange(values, colours);
  drawImage(cutCanvas, pixels, images, points, colours.map, ...range);
  const missing = values.some((v) => Number.isNaN(v));
  drawColourBar($('linecut-bar'), {
    mapName: colours.map,
    low: range[0],
    high: range[1],
    withMissing: missing,
    title: `${what.quantity} (${what.unit})`,
    whole: what.whole,
  });
  drawLineCutAxes();
  showLineCutReadout();
  drewWith(slot, range);
  // A new line's cut is brought into sight: the page scrolls to it below
  // the spectra, the image panel staying where it is.
  if (shown.line !== revealed) {
    revealed = shown.line;
    $('linecut-panel').scrollIntoView({ block: 'nearest' });
  }
}

// The frame, the axes and the mark of the current image, on the canvas over the picture.
function drawLineCutAxes() {
  if (!state.lineCut) {
    return;
  }
  const area = $('linecut-area');
  const width = area.clientWidth;
  const height = Math.round(Math.min(Math.max(width * 0.5, 170), 300));
  area.style.height = `${height}px`;
  const { context } = sharpContext($('linecut-axes'), height);
  const box = drawCutAxes(context, width, height);
  Object.assign(cutCanvas.style, {
    left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px`,
  });
}

// Draws the frame, the axes and the current image's mark of the cut held
// on a context of `width` × `height` CSS pixels (the panel's, or a
// figure's), the box of the picture left clear; returns that box.
export function drawCutAxes(context, width, height) {
  const shown = state.lineCut;
  const box = boxOf(width, height);
  clearPlot(context, width, height);
  context.clearRect(box.left, box.top, box.width, box.height);
  const length = lineLength(shown.line);
  const step = shown.points > 1 ? length / (shown.points - 1) : 1;
  // The rows' middles at the points' distances from the start.
  drawYAxis(context, box, { low: -step / 2, high: length + step / 2 }, `along the line (${pixelSize() ? 'nm' : 'pixels'})`,
    { grid: false, downward: true });
  const axis = imageAxis(true);
  drawXAxis(context, box, axis, true);
  drawFrame(context, box);
  drawImageMark(context, box, axis, Math.min(state.shown?.k ?? state.k, shown.images - 1));
  return box;
}

// The point and image under the mouse over the picture, or null.
function cellAt(event) {
  const shown = state.lineCut;
  const cell = cellUnder(event, cutCanvas, shown.images, shown.points, reversed());
  return cell && { point: cell.row, k: cell.column };
}

function showLineCutReadout() {
  const shown = state.lineCut;
  const readout = $('linecut-readout');
  if (!shown || !hovered) {
    readout.textContent = '\u00a0';
    return;
  }
  const { point, k } = hovered;
  const at = linePoint(shown.line, point);
  // With a scan size, the distance of the point's own pixel from the start.
  const distance = pixelSize()
    ? `${nmText(distanceAlong(shown.line, at.x, at.y))} nm`
    : (shown.points > 1 ? (point * lineLength(shown.line)) / (shown.points - 1) : 0).toFixed(1);
  const what = describe(shown.cut);
  const value = shown.values[point * shown.images + k];
  const unit = Number.isNaN(value) || what.unit === 'counts' ? '' : ` ${what.unit}`;
  readout.textContent = `point ${point} at x ${at.x} y ${at.y} (${distance} along), `
    + `${imageName(k)}: ${what.name} ${formatValue(value * what.scale, what.whole)}${unit}`;
}

function showPanel() {
  $('linecut-panel').hidden = state.line === null;
}

// The line's ends, its points and, with a scan size, its length in nm.
function showCaption() {
  const line = state.line;
  if (!line) {
    return;
  }
  const count = pointCount(line);
  $('linecut-caption').textContent = `(${line.x0}, ${line.y0}) → (${line.x1}, ${line.y1}), ${count} point${count === 1 ? '' : 's'}`
    + (pixelSize() ? `, ${lineLengthText(line)}` : '');
}

// The download button names the address it fetches, with the page's bias
// and scan size, which the file carries.
function showDownload() {
  if (state.lineCut) {
    $('download-linecut').dataset.address = lineCutAddress(state.lineCut.line, state.lineCut.cut, true, calibration());
  }
}

export function startLineCutPanel() {
  subscribe(['line', 'view.mode', 'view.window', 'bias', 'dataSet'], showLineCut);
  subscribe(['lineCut', 'bias', 'scanSize'], showDownload);
  subscribe(['lineCut', 'colours.cut', 'colours.cutSlope', 'colours.cutMean', 'bias', 'scanSize'], drawLineCut);
  subscribe(['line', 'scanSize'], showCaption);
  // The mark of the image shown.
  subscribe(['shown'], drawLineCutAxes);
  subscribe(['line'], showPanel);
  whenResized($('linecut-area'), drawLineCut);

  cutCanvas.addEventListener('mousemove', (event) => {
    if (!state.lineCut) {
      return;
    }
    hovered = cellAt(event);
    showLineCutReadout();
    set({ lineCutHover: hovered ? linePoint(state.lineCut.line, hovered.point) : null });
  });

  cutCanvas.addEventListener('mouseleave', () => {
    set({ lineCutHover: null });
  });

  $('download-linecut').addEventListener('click', async () => {
    const shown = state.lineCut;
    if (!shown) {
      return;
    }
    try {
      await download(lineCutAddress(shown.line, shown.cut, true, calibration()));
    } catch (error) {
      setStatus(String(error.message));
    }
  });
}
