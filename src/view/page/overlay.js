// Marks over the image, in CSS pixels of an SVG picture that covers the
// image's frame, placed as the zoom lays the map out: the line of the line
// cut (its start a dot, since the cut runs from there), the point of the
// cut under the mouse, and the places of the kept spectra in their
// colours; with a scan size, a scale bar in the frame's lower left corner.
// Each mark has a dark and a light line, to be seen on any colour map.
// Figures draw the same marks (see marksOf).
import { formatTick } from './numbers.js';
import { state, subscribe } from './state.js';
import { layoutOf } from './zoom.js';

const $ = (id) => document.getElementById(id);
const svg = 'http://www.w3.org/2000/svg';

function element({ name, attributes, text }) {
  const made = document.createElementNS(svg, name);
  for (const [key, value] of Object.entries(attributes)) {
    made.setAttribute(key, String(value));
  }
  if (text !== undefined) {
    made.textContent = text;
  }
  return made;
}

// A rectangle of pixels in the frame, { x, y, width, height }: a single
// pixel of a large image stays in sight, 9 CSS pixels at the least.
export function areaBox(area, layout) {
  const width = Math.max(area.width * layout.scale, 9);
  const height = Math.max(area.height * layout.scale, 9);
  return {
    x: layout.left + (area.x + area.width / 2) * layout.scale - width / 2,
    y: layout.top + (area.y + area.height / 2) * layout.scale - height / 2,
    width,
    height,
  };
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
// with a dark rim; about a fifth of the width the frame shows.
function scaleBar(layout) {
  const shownNm = (layout.width / layout.scale) * (state.scanSize.widthNm / state.dataSet.columns);
  const nm = scaleBarLength(shownNm);
  const long = (nm / shownNm) * layout.width;
  const children = [
    {
      name: 'rect',
      attributes: { x: 10, y: layout.height - 15, width: long, height: 5, fill: '#fff', stroke: '#000', 'stroke-width': 1 },
    },
    {
      name: 'text',
      attributes: {
        x: 10, y: layout.height - 20, fill: '#fff', stroke: '#000', 'stroke-width': 3, 'paint-order': 'stroke',
        'font-size': 13, 'font-weight': 600, 'font-family': 'system-ui, sans-serif',
      },
      text: `${formatTick(nm, nm)} nm`,
    },
  ];
  return { name: 'g', attributes: { id: 'scale-bar', 'data-nm': nm }, children };
}

// Every mark as { name, attributes, text } of an SVG element, in CSS
// pixels of the frame laid out as `layout` (see layoutOf); the scale bar
// last, a group ('g') of its children.
export function marksOf(layout) {
  const { scale, left, top } = layout;
  const marks = [];
  for (const curve of state.kept) {
    const { x, y, width, height } = areaBox(curve.area, layout);
    marks.push({ name: 'rect', attributes: { x, y, width, height, fill: 'none', stroke: '#fff', 'stroke-width': 3.5 } });
    marks.push({ name: 'rect', attributes: { x, y, width, height, fill: 'none', stroke: curve.colour, 'stroke-width': 2 } });
  }

  // The line being drawn, until the mouse is let go, else the cut's.
  const draft = state.draft?.line;
  const line = draft ?? state.line;
  const at = (x, y) => ({ x: left + (x + 0.5) * scale, y: top + (y + 0.5) * scale });
  if (line) {
    // From the centre of one end's pixel to the other's.
    const start = at(line.x0, line.y0);
    const end = at(line.x1, line.y1);
    const ends = { x1: start.x, y1: start.y, x2: end.x, y2: end.y };
    marks.push({ name: 'line', attributes: { ...ends, stroke: '#000', 'stroke-width': 4, 'stroke-linecap': 'round', opacity: 0.6 } });
    marks.push({ name: 'line', attributes: { ...ends, stroke: '#fff', 'stroke-width': 2, 'stroke-linecap': 'round' } });
    marks.push({ name: 'circle', attributes: { cx: start.x, cy: start.y, r: 4, fill: '#fff', stroke: '#000', 'stroke-width': 1.5 } });
  }
  const point = state.lineCutHover;
  if (point && !draft) {
    const { x, y } = at(point.x, point.y);
    marks.push({ name: 'circle', attributes: { cx: x, cy: y, r: 5, fill: 'none', stroke: '#ff2d2d', 'stroke-width': 2 } });
  }
  if (state.scanSize) {
    marks.push(scaleBar(layout));
  }
  return marks;
}

function made(mark) {
  const made = element(mark);
  made.append(...(mark.children ?? []).map(element));
  return made;
}

// Draws every mark again: after a change of them, of the zoom, or of the
// frame's size.
function drawMarks() {
  const overlay = $('overlay');
  const layout = state.dataSet ? layoutOf('image') : null;
  if (!layout) {
    return;
  }
  overlay.setAttribute('width', String(layout.width));
  overlay.setAttribute('height', String(layout.height));
  overlay.setAttribute('viewBox', `0 0 ${layout.width} ${layout.height}`);
  overlay.replaceChildren(...marksOf(layout).map(made));
}

export function startOverlay() {
  subscribe(['kept', 'line', 'draft', 'lineCutHover', 'scanSize', 'dataSet', 'zoom.image'], drawMarks);
  new ResizeObserver(drawMarks).observe($('image-area'));
}
