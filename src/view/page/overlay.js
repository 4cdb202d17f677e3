// Marks over the image, in screen pixels of an SVG picture that covers it:
// the line of the line cut (its start a dot, since the cut runs from
// there), the point of the cut under the mouse, and the places of the kept
// spectra in their colours; with a scan size, a scale bar in the lower
// left corner. Each mark has a dark and a light line, to be seen on any
// colour map.
import { formatTick } from './numbers.js';
import { state, subscribe } from './state.js';

const $ = (id) => document.getElementById(id);
const svg = 'http://www.w3.org/2000/svg';

function element(name, attributes) {
  const made = document.createElementNS(svg, name);
  for (const [key, value] of Object.entries(attributes)) {
    made.setAttribute(key, String(value));
  }
  return made;
}

// The scale bar's length: the round length (1, 2 or 5 × 10^k nm) nearest
// to a fifth of the image's width.
export function scaleBarLength(widthNm) {
  const wanted = widthNm / 5;
  const power = 10 ** Math.floor(Math.log10(wanted));
  return [1, 2, 5, 10].map((m) => m * power)
    .reduce((best, length) => (Math.abs(Math.log(wanted / length)) < Math.abs(Math.log(wanted / best)) ? length : best));
}

// The scale bar: a white bar with a dark edge, its length above it, white
// with a dark rim.
function scaleBar(width, height) {
  const nm = scaleBarLength(state.scanSize.widthNm);
  const long = (nm / state.scanSize.widthNm) * width;
  const bar = element('rect', { x: 10, y: height - 15, width: long, height: 5, fill: '#fff', stroke: '#000', 'stroke-width': 1 });
  const label = element('text', {
    x: 10, y: height - 20, fill: '#fff', stroke: '#000', 'stroke-width': 3, 'paint-order': 'stroke',
    'font-size': 13, 'font-weight': 600, 'font-family': 'system-ui, sans-serif',
  });
  label.textContent = `${formatTick(nm, nm)} nm`;
  const group = element('g', { id: 'scale-bar', 'data-nm': nm });
  group.append(bar, label);
  return group;
}

// Draws every mark again: after a change of them, or of the image's size.
function drawMarks() {
  const overlay = $('overlay');
  const canvas = $('image');
  if (!state.dataSet) {
    return;
  }
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  overlay.setAttribute('width', String(width));
  overlay.setAttribute('height', String(height));
  overlay.setAttribute('viewBox', `0 0 ${width} ${height}`);
  const scale = width / state.dataSet.columns;
  const marks = [];

  for (const curve of state.kept) {
    const { x, y, width: w, height: h } = curve.area;
    // Single pixels of a large image stay in sight: 9 screen pixels at the least.
    const across = Math.max(w * scale, 9);
    const down = Math.max(h * scale, 9);
    const left = (x + w / 2) * scale - across / 2;
    const top = (y + h / 2) * scale - down / 2;
    marks.push(element('rect', { x: left, y: top, width: across, height: down, fill: 'none', stroke: '#fff', 'stroke-width': 3.5 }));
    marks.push(element('rect', { x: left, y: top, width: across, height: down, fill: 'none', stroke: curve.colour, 'stroke-width': 2 }));
  }

  // The line being drawn, until the mouse is let go, else the cut's.
  const draft = state.draft?.line;
  const line = draft ?? state.line;
  if (line) {
    // From the centre of one end's pixel to the other's.
    const ends = { x1: (line.x0 + 0.5) * scale, y1: (line.y0 + 0.5) * scale, x2: (line.x1 + 0.5) * scale, y2: (line.y1 + 0.5) * scale };
    marks.push(element('line', { ...ends, stroke: '#000', 'stroke-width': 4, 'stroke-linecap': 'round', opacity: 0.6 }));
    marks.push(element('line', { ...ends, stroke: '#fff', 'stroke-width': 2, 'stroke-linecap': 'round' }));
    marks.push(element('circle', { cx: ends.x1, cy: ends.y1, r: 4, fill: '#fff', stroke: '#000', 'stroke-width': 1.5 }));
  }
  const point = state.lineCutHover;
  if (point && !draft) {
    marks.push(element('circle', { cx: (point.x + 0.5) * scale, cy: (point.y + 0.5) * scale, r: 5, fill: 'none', stroke: '#ff2d2d', 'stroke-width': 2 }));
  }
  if (state.scanSize) {
    marks.push(scaleBar(width, height));
  }
  overlay.replaceChildren(...marks);
}

export function startOverlay() {
  subscribe(['kept', 'line', 'draft', 'lineCutHover', 'scanSize', 'dataSet'], drawMarks);
  new ResizeObserver(drawMarks).observe(document.getElementById('image'));
}
