// The dispersion cut: a line dragged on the Fourier view (with its drag
// set to draw) picks frequencies, and the panel shows the magnitude there
// in every image's Fourier view, windowed and symmetrised as the view is:
// a row per point of the line, q (the distance from its start) growing
// downwards, a column per image by rising bias, on a log scale in colours
// of its own. Standing waves whose wavelength changes with the bias draw
// their dispersion as a bright band. The line and the point under the
// mouse are marked over the Fourier view; the readout, the TIFF download
// and the figure are as the line cut's. The server reads the whole file
// for it, so its progress is shown, and a new line aborts the old one's.
import { download, fetchQCut, isAborted, qCutAddress, superseding } from './api.js';
import { biasUnit, formatBias, imageBias } from './bias.js';
import { cellUnder, clearPlot, drawFrame, drawImageMark, drawXAxis, drawYAxis } from './axes.js';
import { sharpContext, whenResized } from './canvas.js';
import { drewWith } from './colour-controls.js';
import { contrastRange } from './colours.js';
import { logMagnitudes, optionsText } from './fourier-panel.js';
import { drawColourBar, drawImage } from './image.js';
import { linePoint, pointCount } from './linecut-panel.js';
import { formatValue } from './numbers.js';
import { whileReading } from './progress.js';
import { setStatus } from './status.js';
import { calibration, pixelSize, qCutRequest, scanSizeText, set, slopeAnswer, state, subscribe } from './state.js';
import { layoutOf } from './zoom.js';

const $ = (id) => document.getElementById(id);
const cutCanvas = $('qcut');
const fourierCanvas = $('fourier');
const svg = 'http://www.w3.org/2000/svg';

// The line's points as the line cut's rule gives them, x a column of the
// Fourier view and y a row.
function asLine({ i0, j0, i1, j1 }) {
  return { x0: i0, y0: j0, x1: i1, y1: j1 };
}

export function qPointCount(line) {
  return pointCount(asLine(line));
}

export function qPoint(line, p) {
  const { x, y } = linePoint(asLine(line), p);
  return { i: x, j: y };
}

// The distance in frequency from the line's start to column i, row j: in
// 1/nm where the page has a scan size, else in cycles per pixel (a column
// of the view is 1/(columns dx) apart).
export function qAlong(line, i, j) {
  const { columns, rows } = state.dataSet;
  const size = pixelSize() ?? { dx: 1, dy: 1 };
  return Math.hypot((i - line.i0) / (columns * size.dx), (j - line.j0) / (rows * size.dy));
}

function qUnit() {
  return pixelSize() ? '1/nm' : 'cycles/pixel';
}

// What the cut's magnitudes are of: "slope over ±5 images" and the unit of |F|.
export function describeQCut(cut) {
  if (cut.kind === 'slope') {
    const slope = slopeAnswer(cut.bias);
    return { quantity: `${slope.name} over ±${cut.window} images`, unit: slope.unit };
  }
  const quantity = {
    value: cut.minus === undefined ? 'values' : `values minus image ${cut.minus}`,
    conductance: 'differences k + 1 minus k',
    mean: `means over ±${cut.window} images`,
  }[cut.kind];
  return { quantity, unit: 'counts' };
}

// The image a column shows, and where it lies on the bias (or image) axis:
// the difference k + 1 minus k half way between its two images.
function columnImage(cut, column) {
  return cut.kind === 'conductance' ? column + 0.5 : column;
}

// The horizontal axis for `count` columns, reaching half a column beyond
// the first and the last: { low, high, whole, title, at (a column's place) }.
function columnAxis(cut, count) {
  const images = state.dataSet.images;
  if (state.bias && images > 1) {
    const unit = biasUnit(state.bias);
    const at = (column) => imageBias(state.bias, images, columnImage(cut, column)) * unit.perVolt;
    const room = (Math.abs(imageBias(state.bias, images, 1) - imageBias(state.bias, images, 0)) * unit.perVolt) / 2;
    return {
      low: Math.min(at(0), at(count - 1)) - room,
      high: Math.max(at(0), at(count - 1)) + room,
      whole: false,
      title: `bias (${unit.name})`,
      at,
    };
  }
  const at = (column) => columnImage(cut, column);
  return { low: at(0) - 0.5, high: at(Math.max(count - 1, 0)) + 0.5, whole: true, title: 'CITS image', at };
}

// A downward sweep is drawn with its last image left, as the line cut is.
function reversed() {
  return state.bias !== null && state.bias.lastVolts < state.bias.firstVolts;
}

// The column's images named: "image 34 · 0.153 V", "image 35 minus 34 (…)".
function columnName(cut, column) {
  const images = state.dataSet.images;
  const biasOf = (k) => (state.bias ? ` · ${formatBias(state.bias, images, k)}` : '');
  if (cut.kind === 'conductance') {
    return `image ${column + 1} minus ${column}${state.bias ? ` (${biasOf(column).slice(3)} to ${biasOf(column + 1).slice(3)})` : ''}`;
  }
  return `image ${column}${biasOf(column)}`;
}

// The drag on the Fourier view: its start, while the mouse is held.
let dragStart = null;

// The Fourier view's column and row under a mouse event, kept inside it.
function indexAt(event) {
  const box = fourierCanvas.getBoundingClientRect();
  const { columns, rows } = state.dataSet;
  const i = Math.floor(((event.clientX - box.left) / box.width) * columns);
  const j = Math.floor(((event.clientY - box.top) / box.height) * rows);
  return { i: Math.max(0, Math.min(columns - 1, i)), j: Math.max(0, Math.min(rows - 1, j)) };
}

function lineOf(a, b) {
  return { i0: a.i, j0: a.j, i1: b.i, j1: b.j };
}

// The point of the cut under the mouse, { point, column }, or null.
let hovered = null;

// The line dragged (or the cut's), its start a dot, and the point under the
// mouse, over the Fourier view, a dark line under a light one as on the image.
function drawMarks() {
  const overlay = $('fourier-overlay');
  overlay.replaceChildren();
  const layout = state.fourier ? layoutOf('fourier') : null;
  const line = state.qDraft ?? state.qLine;
  if (!layout || !line) {
    return;
  }
  overlay.setAttribute('width', String(layout.width));
  overlay.setAttribute('height', String(layout.height));
  const at = (i, j) => ({ x: layout.left + (i + 0.5) * layout.scale, y: layout.top + (j + 0.5) * layout.scale });
  const add = (name, attributes) => {
    const made = document.createElementNS(svg, name);
    Object.entries(attributes).forEach(([key, value]) => made.setAttribute(key, String(value)));
    overlay.append(made);
  };
  const a = at(line.i0, line.j0);
  const b = at(line.i1, line.j1);
  for (const [stroke, width] of [['rgba(0, 0, 0, 0.6)', 3.5], ['#fff', 1.5]]) {
    add('line', { x1: a.x, y1: a.y, x2: b.x, y2: b.y, stroke, 'stroke-width': width, 'stroke-linecap': 'round' });
  }
  add('circle', { cx: a.x, cy: a.y, r: 3.5, fill: '#fff', stroke: '#000', 'stroke-width': 1 });
  if (hovered && state.qCut && !state.qDraft) {
    const point = qPoint(state.qCut.line, hovered.point);
    const p = at(point.i, point.j);
    add('circle', { cx: p.x, cy: p.y, r: 4.5, fill: 'none', stroke: '#ff2d2d', 'stroke-width': 2 });
  }
}

// Only the answer to the latest request is shown; the one before is aborted.
const cuts = superseding();
let latest = 0;
// The address and the data set of the cut fetched last.
let asked = null;

function wantedAddress() {
  return qCutAddress(state.qLine, qCutRequest(), state.fourierOptions, scanSizeText());
}

// Fetches the cut of the line drawn, as the view and the transform want it.
async function showQCut() {
  const line = state.qLine;
  if (!line || !state.dataSet) {
    cuts.abort();
    return;
  }
  const address = wantedAddress();
  if (asked?.address === address && asked.dataSet === state.dataSet) {
    return;
  }
  asked = { address, dataSet: state.dataSet };
  const request = qCutRequest();
  const options = state.fourierOptions;
  const ticket = ++latest;
  $('qcut-caption').textContent = `${captionOf(line, options)} · being made…`;
  let answer;
  try {
    answer = await whileReading(fetchQCut(address, cuts.next()));
  } catch (error) {
    if (ticket === latest && !isAborted(error)) {
      // Asked for again at the next wish.
      asked = null;
      $('qcut-caption').textContent = `${captionOf(line, options)} · ${error.message}`;
      setStatus(String(error.message));
    }
    return;
  }
  if (ticket !== latest) {
    return;
  }
  if (state.qCut?.line !== line) {
    hovered = null;
  }
  set({ qCut: { line, request, options, address, ...answer, logs: logMagnitudes(answer.values) } });
}

// The line's ends, its points, its length in frequency and the transform.
function captionOf(line, options) {
  const count = qPointCount(line);
  const length = qAlong(line, line.i1, line.j1);
  return `(${line.i0}, ${line.j0}) → (${line.i1}, ${line.j1}) on the Fourier view, ${count} point${count === 1 ? '' : 's'}, `
    + `q to ${formatValue(length)} ${qUnit()}${optionsText(options)}`;
}

// The box of the picture inside the panel's area, in CSS pixels.
function boxOf(width, height) {
  const left = 64;
  const top = 10;
  return { left, top, width: Math.max(width - left - 14, 10), height: Math.max(height - top - 46, 10) };
}

// Draws the cut held: after new values, other colours, bias or scan size,
// or a new size of the panel.
function drawQCut() {
  const shown = state.qCut;
  if (!shown || shown.points === 0) {
    return;
  }
  const { points, images, logs } = shown;
  let pixels = logs;
  if (reversed()) {
    pixels = new Float64Array(logs.length);
    for (let p = 0; p < points; p++) {
      for (let c = 0; c < images; c++) {
        pixels[p * images + c] = logs[p * images + images - 1 - c];
      }
    }
  }
  const colours = state.colours.qcut;
  const range = contrastRange(logs, colours);
  drawImage(cutCanvas, pixels, images, points, colours.map, ...range);
  drawColourBar($('qcut-bar'), {
    mapName: colours.map,
    low: range[0],
    high: range[1],
    withMissing: logs.some((v) => Number.isNaN(v)),
    title: `log₁₀ |F| of the ${describeQCut(shown.request).quantity} (|F| in ${describeQCut(shown.request).unit})`,
  });
  $('qcut-caption').textContent = captionOf(shown.line, shown.options);
  drawQCutAxesOnPage();
  showReadout();
  drewWith('qcut', range);
  if (shown.line !== revealed) {
    revealed = shown.line;
    $('qcut-panel').scrollIntoView({ block: 'nearest' });
  }
}

// The line whose cut was brought into sight last.
let revealed = null;

function drawQCutAxesOnPage() {
  if (!state.qCut) {
    return;
  }
  const area = $('qcut-area');
  const width = area.clientWidth;
  const height = Math.round(Math.min(Math.max(width * 0.6, 200), 360));
  area.style.height = `${height}px`;
  const { context } = sharpContext($('qcut-axes'), height);
  const box = drawQCutAxes(context, width, height);
  Object.assign(cutCanvas.style, {
    left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px`,
  });
}

// Draws the frame, the axes and the current image's mark of the cut held
// on a context of `width` × `height` CSS pixels (the panel's or a
// figure's), the picture's box left clear; returns that box.
export function drawQCutAxes(context, width, height) {
  const shown = state.qCut;
  const box = boxOf(width, height);
  clearPlot(context, width, height);
  context.clearRect(box.left, box.top, box.width, box.height);
  const length = qAlong(shown.line, shown.line.i1, shown.line.j1);
  const step = shown.points > 1 ? length / (shown.points - 1) : 1;
  drawYAxis(context, box, { low: -step / 2, high: length + step / 2 }, `q along the line (${qUnit()})`,
    { grid: false, downward: true });
  const axis = columnAxis(shown.request, shown.images);
  drawXAxis(context, box, axis, true);
  drawFrame(context, box);
  drawImageMark(context, box, axis, Math.min(state.shown?.k ?? state.k, shown.images - 1));
  return box;
}

function cellAt(event) {
  const shown = state.qCut;
  const cell = cellUnder(event, cutCanvas, shown.images, shown.points, reversed());
  return cell && { point: cell.row, column: cell.column };
}

// The point's frequency (its place on the Fourier view and q along the
// line), the images and |F| there.
function showReadout() {
  const shown = state.qCut;
  const readout = $('qcut-readout');
  if (!shown || !hovered) {
    readout.textContent = '\u00a0';
    return;
  }
  const { point, column } = hovered;
  const at = qPoint(shown.line, point);
  const q = qAlong(shown.line, at.i, at.j);
  const value = shown.values[point * shown.images + column];
  readout.textContent = `q ${formatValue(q)} ${qUnit()} (point ${point}, column ${at.i} row ${at.j}), `
    + `${columnName(shown.request, column)}: |F| ${formatValue(value)}`;
}

function showPanel() {
  $('qcut-panel').hidden = state.qLine === null;
}

// The download button names the address it fetches, with the page's bias
// and scan size, which the file carries.
function tiffAddress() {
  const shown = state.qCut;
  return qCutAddress(shown.line, shown.request, shown.options, scanSizeText(), true, calibration());
}

function showDownload() {
  if (state.qCut) {
    $('download-qcut').dataset.address = tiffAddress();
  }
}

function watchDrags() {
  fourierCanvas.addEventListener('mousedown', (event) => {
    // A drag with Shift or the middle button pans (zoom.js).
    if (!state.fourierShown || state.qDrawMode !== 'line' || event.button !== 0 || event.shiftKey) {
      return;
    }
    event.preventDefault();
    dragStart = indexAt(event);
    set({ qDraft: lineOf(dragStart, dragStart) });
  });
  window.addEventListener('mousemove', (event) => {
    if (dragStart) {
      set({ qDraft: lineOf(dragStart, indexAt(event)) });
    }
  });
  window.addEventListener('mouseup', (event) => {
    if (!dragStart) {
      return;
    }
    const line = lineOf(dragStart, indexAt(event));
    dragStart = null;
    set({ qDraft: null, qLine: line });
  });
}

export function startQCutPanel() {
  subscribe(['qLine', 'view', 'bias', 'scanSize', 'fourierOptions', 'dataSet'], showQCut);
  subscribe(['qLine'], showPanel);
  subscribe(['qCut', 'colours.qcut', 'bias', 'scanSize'], drawQCut);
  subscribe(['qCut', 'bias', 'scanSize'], showDownload);
  subscribe(['shown'], drawQCutAxesOnPage);
  subscribe(['qLine', 'qDraft', 'qCut', 'fourier', 'fourierShown', 'zoom.fourier'], drawMarks);
  whenResized($('qcut-area'), drawQCut);
  whenResized($('fourier-area'), drawMarks);
  watchDrags();

  cutCanvas.addEventListener('mousemove', (event) => {
    if (!state.qCut) {
      return;
    }
    hovered = cellAt(event);
    showReadout();
    drawMarks();
  });
  cutCanvas.addEventListener('mouseleave', () => {
    hovered = null;
    drawMarks();
  });
  $('download-qcut').addEventListener('click', async () => {
    if (!state.qCut) {
      return;
    }
    try {
      await download(tiffAddress());
    } catch (error) {
      setStatus(String(error.message));
    }
  });
}
