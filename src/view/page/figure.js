// Figures: each panel saved as a PNG picture at twice the screen's
// resolution (two pixels to the CSS pixel), as the panel shows it: its
// picture with axes, its colour bar, over the image its marks and scale
// bar, under a caption that says what it is (the data set, the image and
// its bias, the view and its window); the spectra also as an SVG drawing.
// A figure is composed on offscreen canvases: the maps from their own
// canvases (a canvas pixel per data pixel), drawn without smoothing where
// the zoom lays them out; the plots, axes and colour bars drawn again at
// twice the resolution by the panels' own drawing functions, on canvases
// standing in for the panels' (canvas.js). It is saved as every download
// is, under its product's name as the viewer names the TIFF files
// (tz1_slope12_280.png for the slope map of image 280 over ±12 images).
import { saveBlob } from './api.js';
import { drawFrame, drawXAxis, drawYAxis } from './axes.js';
import { remembered, sharpContext, standIn } from './canvas.js';
import { drawColourBar } from './image.js';
import { describeView } from './image-panel.js';
import { optionsText } from './fourier-panel.js';
import { describe as describeCut, drawCutAxes, pointCount } from './linecut-panel.js';
import { describeQCut, drawQCutAxes, qPointCount } from './qcut-panel.js';
import { areaBox, marksOf } from './overlay.js';
import { drawSpectrum } from './spectrum.js';
import { setStatus } from './status.js';
import {
  areaInNm, imageName, lineLengthText, perImage, pixelSize, placeInNm, placeName, slopeMeasure, state, subscribe,
} from './state.js';
import { SvgContext } from './svg-context.js';
import { canvasBox, dataAt, layoutOf } from './zoom.js';

const $ = (id) => document.getElementById(id);

// Pixels of a figure to the CSS pixel.
const ratio = 2;
const captionFont = '13px system-ui, sans-serif';
const lineHeight = 17;
const margin = 10;
// Room left of a map for its vertical axis, below it for the horizontal
// one, and right of it for the last label.
const axisLeft = 64;
const axisBelow = 46;
const right = 20;
// A colour bar's height (image.js draws it so).
const barHeight = 62;

// A white canvas of width × height CSS pixels at the figure's resolution,
// its context drawing in CSS pixels.
function figureCanvas(width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const context = canvas.getContext('2d');
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.fillStyle = '#fff';
  context.fillRect(0, 0, width, height);
  return { canvas, context };
}

// The caption's parts joined with dots, in lines that fit the width: a
// line breaks between parts, or inside a part too long for a line of its own.
function captionLines(parts, width) {
  const measure = document.createElement('canvas').getContext('2d');
  measure.font = captionFont;
  const fits = (text) => measure.measureText(text).width <= width - 2 * margin;
  const lines = [];
  let line = '';
  for (const part of parts) {
    const joined = line === '' ? part : `${line} · ${part}`;
    if (fits(joined) || line === '') {
      line = joined;
    } else {
      lines.push(`${line} ·`);
      line = part;
    }
    // A part too long for a line: broken between its words.
    while (!fits(line) && line.includes(' ')) {
      const words = line.split(' ');
      let count = words.length - 1;
      while (count > 1 && !fits(words.slice(0, count).join(' '))) {
        count -= 1;
      }
      lines.push(words.slice(0, count).join(' '));
      line = words.slice(count).join(' ');
    }
  }
  return [...lines, line];
}

// The height the caption's lines take above the picture.
function captionHeight(lines) {
  return margin + lines.length * lineHeight + 6;
}

function drawCaption(context, lines) {
  context.font = captionFont;
  context.fillStyle = '#222';
  context.textAlign = 'left';
  context.textBaseline = 'top';
  lines.forEach((line, i) => context.fillText(line, margin, margin + i * lineHeight));
}

// The colour bar drawn last on the page's canvas `id`, drawn again
// `width` CSS pixels wide at (x, y).
function drawBar(context, id, x, y, width) {
  const bar = remembered($(id));
  if (bar) {
    const layer = standIn(width, ratio);
    drawColourBar(layer, bar);
    context.drawImage(layer, x, y, width, barHeight);
  }
}

// The map of the panel `name` in the box, as its frame shows it: its canvas
// where the zoom lays it out, without smoothing, the frame's grey around it.
function drawMap(context, name, box, layout) {
  const at = canvasBox(layout);
  context.fillStyle = '#ddd';
  context.fillRect(box.left, box.top, box.width, box.height);
  // On whole pixels of the figure, as on the screen's.
  const onPixel = (value) => Math.round(value * ratio) / ratio;
  context.imageSmoothingEnabled = false;
  context.drawImage($(name), onPixel(box.left + at.left), onPixel(box.top + at.top), at.width, at.height);
  context.imageSmoothingEnabled = true;
}

// A mark of the overlay (see marksOf), drawn on a canvas.
function drawMark(context, { name, attributes: a, text, children }) {
  if (name === 'g') {
    children.forEach((child) => drawMark(context, child));
    return;
  }
  context.save();
  context.globalAlpha = Number(a.opacity ?? 1);
  context.lineWidth = Number(a['stroke-width'] ?? 1);
  context.lineCap = a['stroke-linecap'] ?? 'butt';
  context.lineJoin = 'round';
  if (name === 'text') {
    context.font = `${a['font-weight'] ?? 'normal'} ${a['font-size']}px ${a['font-family']}`;
    context.textAlign = 'left';
    context.textBaseline = 'alphabetic';
    if (a.stroke && a['paint-order'] === 'stroke') {
      context.strokeStyle = a.stroke;
      context.strokeText(text, a.x, a.y);
    }
    context.fillStyle = a.fill;
    context.fillText(text, a.x, a.y);
    context.restore();
    return;
  }
  context.beginPath();
  if (name === 'rect') {
    context.rect(a.x, a.y, a.width, a.height);
  } else if (name === 'line') {
    context.moveTo(a.x1, a.y1);
    context.lineTo(a.x2, a.y2);
  } else if (name === 'circle') {
    context.arc(a.cx, a.cy, a.r, 0, 2 * Math.PI);
  }
  if (a.fill && a.fill !== 'none') {
    context.fillStyle = a.fill;
    context.fill();
  }
  if (a.stroke) {
    context.strokeStyle = a.stroke;
    context.stroke();
  }
  context.restore();
}

// The rectangle of the spectrum shown (or being dragged), as the page
// draws it: a red line inside a white one, a red tint inside.
function selectionMarks(layout) {
  const area = state.draft?.area ?? state.spectrumArea;
  if (!area || area.whole) {
    return [];
  }
  const { x, y, width, height } = areaBox(area, layout);
  const rect = (grow, attributes) => ({
    name: 'rect', attributes: { x: x - grow, y: y - grow, width: width + 2 * grow, height: height + 2 * grow, ...attributes },
  });
  return [
    rect(0, { fill: 'rgba(255, 45, 45, 0.15)' }),
    rect(0.5, { stroke: 'rgba(255, 255, 255, 0.9)' }),
    rect(-0.75, { stroke: '#ff2d2d', 'stroke-width': 1.5 }),
  ];
}

// The axes of a map in its box: the image's places (pixel x at its centre,
// or nm from the scan's corner), or the Fourier view's frequencies (column
// c at (c - ⌊columns/2⌋) / (columns dx)), over the part the frame shows.
function drawMapAxes(context, name, box, layout) {
  const { columns, rows } = state.dataSet;
  const from = dataAt(layout, 0, 0);
  const to = dataAt(layout, layout.width, layout.height);
  const size = pixelSize();
  let across;
  let down;
  if (name === 'fourier') {
    const unit = size ? '1/nm' : 'cycles/pixel';
    const u = (x) => (x - 0.5 - Math.floor(columns / 2)) / (columns * (size?.dx ?? 1));
    const v = (y) => (y - 0.5 - Math.floor(rows / 2)) / (rows * (size?.dy ?? 1));
    across = { low: u(from.x), high: u(to.x), whole: false, title: `u (${unit})` };
    down = { low: v(from.y), high: v(to.y), title: `v (${unit})` };
  } else if (size) {
    across = { low: from.x * size.dx, high: to.x * size.dx, whole: false, title: 'x (nm)' };
    down = { low: from.y * size.dy, high: to.y * size.dy, title: 'y (nm)' };
  } else {
    across = { low: from.x - 0.5, high: to.x - 0.5, whole: true, title: 'x (pixels)' };
    down = { low: from.y - 0.5, high: to.y - 0.5, title: 'y (pixels)' };
  }
  drawXAxis(context, box, across, true);
  drawYAxis(context, box, down, down.title, { grid: false, downward: true });
  drawFrame(context, box);
}

// The figure of a map panel ('image' or 'fourier'): the caption, the map
// with its axes (and on the image its marks), the colour bar under it.
function mapFigure(name, parts, bar) {
  const layout = layoutOf(name);
  if (!layout) {
    return null;
  }
  const width = axisLeft + layout.width + right;
  const lines = captionLines(parts, width);
  const box = { left: axisLeft, top: captionHeight(lines), width: layout.width, height: layout.height };
  const barTop = box.top + box.height + axisBelow;
  const { canvas, context } = figureCanvas(width, barTop + barHeight + margin);
  drawCaption(context, lines);
  context.save();
  context.beginPath();
  context.rect(box.left, box.top, box.width, box.height);
  context.clip();
  drawMap(context, name, box, layout);
  if (name === 'image') {
    context.translate(box.left, box.top);
    [...selectionMarks(layout), ...marksOf(layout)].forEach((mark) => drawMark(context, mark));
  }
  context.restore();
  drawMapAxes(context, name, box, layout);
  // The bar under the map, its ends (10 CSS pixels in) at the map's.
  drawBar(context, bar, box.left - 10, barTop, box.width + 20);
  return canvas;
}

// The product's name as the viewer names its TIFF file, without ".tif" and
// a slope's or mean's range of one image: tz1_280, tz1_13-12, tz1_slope12_280.
function productName(request) {
  const start = `tz${state.dataSet.fileNumber}`;
  if (request.kind === 'image') {
    return request.minus === null ? `${start}_${request.k}` : `${start}_${request.k}-${request.minus}`;
  }
  // Over many images: tz1_peak5_10-300, tz1_gap5_200-20 (about image 200, ±20).
  if (request.kind === 'peak') {
    return `${start}_peak${request.window}_${request.first}-${request.last}`;
  }
  if (request.kind === 'gap') {
    return `${start}_gap${request.window}_${request.centre}-${request.range}`;
  }
  return `${start}_${request.kind}${request.window}_${request.k}`;
}

// What a map shows: "dI/dV of images 268–292 (counts/V), window ±12".
function viewText(request) {
  const what = describeView(request);
  if (request.kind === 'image') {
    return request.minus === null ? `values (${what.unit})` : `${what.source} (${what.unit})`;
  }
  if (what.title) {
    return `${what.title} (${what.unit})`;
  }
  return `${what.quantity} of ${what.source} (${what.unit}), window ±${request.window}`;
}

// The pixels the image's frame shows, where it is zoomed.
function shownText(layout) {
  const { columns, rows } = state.dataSet;
  const from = dataAt(layout, 0, 0);
  const to = dataAt(layout, layout.width, layout.height);
  const span = (a, b, count) => `${Math.max(0, Math.floor(a))}–${Math.min(count, Math.ceil(b)) - 1}`;
  return `x ${span(from.x, to.x, columns)}, y ${span(from.y, to.y, rows)} shown`;
}

function imageFigure() {
  const shown = state.shown;
  const layout = layoutOf('image');
  if (!shown || !layout) {
    return null;
  }
  // A peak or a gap map is of no one image.
  const parts = [`Data set ${state.dataSet.fileNumber}`, ...(perImage(shown.request.kind) ? [imageName(shown.k)] : []),
    viewText(shown.request)];
  if (layout.zoomed) {
    parts.push(shownText(layout));
  }
  return { canvas: mapFigure('image', parts, 'colour-bar'), name: `${productName(shown.request)}.png` };
}

function fourierFigure() {
  const shown = state.fourierShown;
  if (!shown || !state.fourier) {
    return null;
  }
  const what = describeView(shown.request);
  const of = shown.request.kind === 'image' ? what.source
    : `the ${what.quantity} of ${what.source}, window ±${shown.request.window}`;
  const parts = [`Data set ${state.dataSet.fileNumber}`, imageName(shown.k),
    `log₁₀ |F| of ${of} (|F| in ${what.unit})${optionsText(shown.options)}`];
  return { canvas: mapFigure('fourier', parts, 'fourier-bar'), name: `${productName(shown.request)}_fourier.png` };
}

// A cut's figure (the line cut's, the dispersion cut's): the caption, the
// picture of canvas#id (a canvas pixel a cell, not smoothed) in the axes'
// box, the axes' layer over it, and its colour bar (#id-bar).
function cutFigure(parts, id, box, layer, width, height) {
  const lines = captionLines(parts, width);
  const top = captionHeight(lines);
  const { canvas, context } = figureCanvas(width, top + height + barHeight + margin);
  drawCaption(context, lines);
  context.imageSmoothingEnabled = false;
  context.drawImage($(id), box.left, top + box.top, box.width, box.height);
  context.imageSmoothingEnabled = true;
  context.drawImage(layer, 0, top, width, height);
  drawBar(context, `${id}-bar`, 0, top + height, width);
  return canvas;
}

function lineCutFigure() {
  const shown = state.lineCut;
  if (!shown || !state.line) {
    return null;
  }
  const area = $('linecut-area');
  const width = area.clientWidth;
  const height = area.clientHeight;
  // The axes on a layer of their own, over the picture, which they leave clear.
  const layer = standIn(width, ratio);
  const box = drawCutAxes(sharpContext(layer, height).context, width, height);
  const { line, cut } = shown;
  const count = pointCount(line);
  const length = pixelSize() ? `, ${lineLengthText(line)}` : '';
  const parts = [
    `Data set ${state.dataSet.fileNumber}`,
    `line cut (${line.x0}, ${line.y0}) → (${line.x1}, ${line.y1}), ${count} point${count === 1 ? '' : 's'}${length}`,
    describeCut(cut).quantity,
    `${imageName(Math.min(state.shown?.k ?? state.k, shown.images - 1))} marked`,
  ];
  const canvas = cutFigure(parts, 'linecut', box, layer, width, height);
  const kind = cut.kind === 'value' ? '' : `_${cut.kind}${cut.window}`;
  return { canvas, name: `tz${state.dataSet.fileNumber}_linecut_${line.x0}-${line.y0}_${line.x1}-${line.y1}${kind}.png` };
}

// The dispersion cut: its caption, the picture (a canvas pixel a cell, not
// smoothed) with the axes over it, the colour bar.
function qCutFigure() {
  const shown = state.qCut;
  if (!shown || !state.qLine) {
    return null;
  }
  const area = $('qcut-area');
  const width = area.clientWidth;
  const height = area.clientHeight;
  const layer = standIn(width, ratio);
  const box = drawQCutAxes(sharpContext(layer, height).context, width, height);
  const { line } = shown;
  const count = qPointCount(line);
  const parts = [
    `Data set ${state.dataSet.fileNumber}`,
    `dispersion cut (${line.i0}, ${line.j0}) → (${line.i1}, ${line.j1}) on the Fourier view, ${count} point${count === 1 ? '' : 's'}`,
    `log₁₀ |F| of the ${describeQCut(shown.request).quantity}${optionsText(shown.options)}`,
    `${imageName(Math.min(state.shown?.k ?? state.k, shown.images - 1))} marked`,
  ];
  const canvas = cutFigure(parts, 'qcut', box, layer, width, height);
  const { kind, window, minus } = shown.request;
  const what = kind === 'value' ? (minus === undefined ? '' : `_minus${minus}`) : `_${kind}${window ?? ''}`;
  return { canvas, name: `tz${state.dataSet.fileNumber}_qcut_${line.i0}-${line.j0}_${line.i1}-${line.j1}${what}.png` };
}

// The spectrum's place: "spectrum of pixel x 40, y 22", "mean spectrum of
// 10 × 5 pixels from x 5, y 6".
function placeText(area) {
  if (area.whole) {
    return 'mean spectrum of the whole image';
  }
  if (area.width === 1 && area.height === 1) {
    const nm = placeInNm(area.x, area.y);
    return `spectrum of pixel x ${area.x}, y ${area.y}${nm ? ` ${nm}` : ''}`;
  }
  const nm = areaInNm(area.width, area.height);
  return `mean spectrum of ${area.width} × ${area.height} pixels${nm ? ` (${nm})` : ''} from x ${area.x}, y ${area.y}`;
}

// The spectrum plot as drawn last, what it holds, and its file's name
// without an extension: the spectrum's as its CSV file's, or with kept
// spectra beside it, that of the CSV file of them all.
function spectrumPlot() {
  const plot = remembered($('spectrum-plot'));
  const spectrum = state.spectrum;
  if (!plot || !spectrum) {
    return null;
  }
  const { area, window } = spectrum;
  const parts = [`Data set ${state.dataSet.fileNumber}`, placeText(area), `${slopeMeasure().name} over ±${window} images`,
    `${imageName(plot.current)} marked`];
  if (state.kept.length > 0) {
    parts.push(`kept: ${state.kept.map((curve) => placeName(curve.area)).join(', ')}`);
  }
  const start = `ts${state.dataSet.fileNumber}`;
  const single = area.width === 1 && area.height === 1;
  const name = state.kept.length > 0 ? `${start}_spectra`
    : `${start}_x${area.x}_y${area.y}${single ? '' : `_${area.width}x${area.height}`}`;
  return { plot, parts, name, width: $('spectrum-plot').clientWidth };
}

function spectrumFigure() {
  const shown = spectrumPlot();
  if (!shown) {
    return null;
  }
  const { plot, parts, name, width } = shown;
  const layer = standIn(width, ratio);
  drawSpectrum(layer, plot);
  const height = layer.height / ratio;
  const lines = captionLines(parts, width);
  const top = captionHeight(lines);
  const { canvas, context } = figureCanvas(width, top + height + margin);
  drawCaption(context, lines);
  context.drawImage(layer, 0, top, width, height);
  return { canvas, name: `${name}.png` };
}

// The spectrum plot as an SVG drawing: the caption as text, every curve a
// path of its own.
function spectrumSvg() {
  const shown = spectrumPlot();
  if (!shown) {
    return null;
  }
  const { plot, parts, name, width } = shown;
  const drawing = new SvgContext();
  const layer = standIn(width, 1, drawing);
  drawSpectrum(layer, plot);
  const caption = new SvgContext();
  const lines = captionLines(parts, width);
  drawCaption(caption, lines);
  const top = captionHeight(lines);
  const height = top + layer.height + margin;
  const text = `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">\n`
    + `<rect width="${width}" height="${height}" fill="#fff"/>\n${caption.body()}\n`
    + `<g transform="translate(0 ${top})">\n${drawing.body()}\n</g>\n</svg>\n`;
  return { blob: new Blob([text], { type: 'image/svg+xml' }), name: `${name}.svg` };
}

function pngOf(canvas) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('The figure could not be made'))), 'image/png');
  });
}

// Makes the figure and saves it: { canvas or blob, name }; nothing when
// the panel has nothing to show.
async function save(make) {
  try {
    const figure = make();
    if (figure) {
      saveBlob(figure.blob ?? await pngOf(figure.canvas), figure.name);
    }
  } catch (error) {
    setStatus(String(error.message));
  }
}

function showButtons() {
  $('figure-image').disabled = !state.shown;
  $('figure-spectrum').disabled = !state.spectrum;
  $('figure-spectrum-svg').disabled = !state.spectrum;
  $('figure-linecut').disabled = !state.lineCut;
  $('figure-fourier').disabled = !state.fourierShown;
  $('figure-qcut').disabled = !state.qCut;
}

export function startFigures() {
  subscribe(['shown', 'spectrum', 'lineCut', 'fourierShown', 'qCut'], showButtons);
  showButtons();
  $('figure-image').addEventListener('click', () => save(imageFigure));
  $('figure-spectrum').addEventListener('click', () => save(spectrumFigure));
  $('figure-spectrum-svg').addEventListener('click', () => save(spectrumSvg));
  $('figure-linecut').addEventListener('click', () => save(lineCutFigure));
  $('figure-fourier').addEventListener('click', () => save(fourierFigure));
  $('figure-qcut').addEventListener('click', () => save(qCutFigure));
}
