// A drawing context that writes SVG: the part of a canvas's 2-D context
// that the page's plots draw with (axes.js, spectrum.js), so that a plot
// drawn on it becomes a drawing of lines and text that stays sharp at any
// size. Every stroke or fill of a path is a <path> of its own, so that a
// curve is one path; text stays text.

const identity = [1, 0, 0, 1, 0, 0];

function times([a, b, c, d, e, f], [g, h, i, j, k, l]) {
  return [a * g + c * h, b * g + d * h, a * i + c * j, b * i + d * j, a * k + c * l + e, b * k + d * l + f];
}

function escaped(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

function number(value) {
  return String(Math.round(value * 1000) / 1000);
}

function attributes(pairs) {
  return Object.entries(pairs)
    .filter(([, value]) => value !== null && value !== undefined)
    .map(([name, value]) => ` ${name}="${escaped(value)}"`)
    .join('');
}

// "600 13px system-ui, sans-serif" as SVG's font attributes.
function fontAttributes(font) {
  const match = /^\s*(?:(italic|oblique)\s+)?(?:(normal|bold|[1-9]00)\s+)?([\d.]+)px\s+(.+)$/.exec(font);
  if (!match) {
    return { 'font-family': font };
  }
  return { 'font-style': match[1], 'font-weight': match[2], 'font-size': match[3], 'font-family': match[4] };
}

const anchors = { left: 'start', start: 'start', center: 'middle', right: 'end', end: 'end' };
const baselines = {
  top: 'text-before-edge', hanging: 'hanging', middle: 'central', bottom: 'text-after-edge', ideographic: 'ideographic',
};

export class SvgContext {
  constructor() {
    this.items = [];
    this.path = [];
    this.saved = [];
    this.matrix = identity;
    this.fillStyle = '#000';
    this.strokeStyle = '#000';
    this.lineWidth = 1;
    this.lineCap = 'butt';
    this.lineJoin = 'miter';
    this.globalAlpha = 1;
    this.font = '10px sans-serif';
    this.textAlign = 'start';
    this.textBaseline = 'alphabetic';
    this.dash = [];
    this.measurer = document.createElement('canvas').getContext('2d');
  }

  // The drawing so far as SVG elements, without the <svg> around them.
  body() {
    return this.items.join('\n');
  }

  // The drawing as an SVG file of width × height.
  document(width, height) {
    return `<svg xmlns="http://www.w3.org/2000/svg"${attributes({ width, height, viewBox: `0 0 ${width} ${height}` })}>\n`
      + `${this.body()}\n</svg>\n`;
  }

  save() {
    const { matrix, fillStyle, strokeStyle, lineWidth, lineCap, lineJoin, globalAlpha, font, textAlign, textBaseline, dash } = this;
    this.saved.push({ matrix, fillStyle, strokeStyle, lineWidth, lineCap, lineJoin, globalAlpha, font, textAlign, textBaseline, dash });
  }

  restore() {
    Object.assign(this, this.saved.pop() ?? {});
  }

  setTransform(a, b, c, d, e, f) {
    this.matrix = [a, b, c, d, e, f];
  }

  resetTransform() {
    this.matrix = identity;
  }

  transform(a, b, c, d, e, f) {
    this.matrix = times(this.matrix, [a, b, c, d, e, f]);
  }

  translate(x, y) {
    this.transform(1, 0, 0, 1, x, y);
  }

  scale(x, y) {
    this.transform(x, 0, 0, y, 0, 0);
  }

  rotate(angle) {
    this.transform(Math.cos(angle), Math.sin(angle), -Math.sin(angle), Math.cos(angle), 0, 0);
  }

  setLineDash(dash) {
    this.dash = [...dash];
  }

  getLineDash() {
    return [...this.dash];
  }

  // A point of the path, where the transform puts it.
  point(x, y) {
    const [a, b, c, d, e, f] = this.matrix;
    return `${number(a * x + c * y + e)} ${number(b * x + d * y + f)}`;
  }

  beginPath() {
    this.path = [];
  }

  moveTo(x, y) {
    this.path.push(`M${this.point(x, y)}`);
  }

  lineTo(x, y) {
    this.path.push(this.path.length === 0 ? `M${this.point(x, y)}` : `L${this.point(x, y)}`);
  }

  closePath() {
    this.path.push('Z');
  }

  rect(x, y, width, height) {
    this.moveTo(x, y);
    this.lineTo(x + width, y);
    this.lineTo(x + width, y + height);
    this.lineTo(x, y + height);
    this.closePath();
  }

  // An arc as short straight pieces, which any transform keeps right.
  arc(x, y, radius, from, to, anticlockwise = false) {
    let sweep = to - from;
    if (anticlockwise ? sweep > 0 : sweep < 0) {
      sweep += (anticlockwise ? -2 : 2) * Math.PI;
    }
    if (Math.abs(to - from) >= 2 * Math.PI) {
      sweep = anticlockwise ? -2 * Math.PI : 2 * Math.PI;
    }
    const pieces = Math.max(8, Math.ceil(Math.abs(sweep) / (Math.PI / 12)));
    for (let i = 0; i <= pieces; i++) {
      const angle = from + (sweep * i) / pieces;
      this.lineTo(x + radius * Math.cos(angle), y + radius * Math.sin(angle));
    }
  }

  // The stroke's width as the transform scales it.
  strokeWidth() {
    const [a, b, c, d] = this.matrix;
    return number(this.lineWidth * Math.sqrt(Math.abs(a * d - b * c)));
  }

  stroke() {
    if (this.path.length === 0) {
      return;
    }
    this.items.push(`<path${attributes({
      d: this.path.join(''),
      fill: 'none',
      stroke: this.strokeStyle,
      'stroke-width': this.strokeWidth(),
      'stroke-linecap': this.lineCap === 'butt' ? null : this.lineCap,
      'stroke-linejoin': this.lineJoin === 'miter' ? null : this.lineJoin,
      'stroke-dasharray': this.dash.length > 0 ? this.dash.join(' ') : null,
      opacity: this.globalAlpha === 1 ? null : this.globalAlpha,
    })}/>`);
  }

  fill() {
    if (this.path.length === 0) {
      return;
    }
    this.items.push(`<path${attributes({
      d: this.path.join(''), fill: this.fillStyle, opacity: this.globalAlpha === 1 ? null : this.globalAlpha,
    })}/>`);
  }

  fillRect(x, y, width, height) {
    const path = this.path;
    this.path = [];
    this.rect(x, y, width, height);
    this.fill();
    this.path = path;
  }

  strokeRect(x, y, width, height) {
    const path = this.path;
    this.path = [];
    this.rect(x, y, width, height);
    this.stroke();
    this.path = path;
  }

  // From the drawing's corner: a new start, as a plot clearing all of its
  // canvas makes. Elsewhere left out: an SVG drawing is clear below what
  // is drawn, as a new canvas is.
  clearRect(x, y) {
    const [a, b, c, d, e, f] = this.matrix;
    if (b === 0 && c === 0 && a * x + e <= 0 && d * y + f <= 0) {
      this.items = [];
    }
  }

  fillText(text, x, y) {
    const [a, b, c, d, e, f] = this.matrix;
    const plain = a === 1 && b === 0 && c === 0 && d === 1;
    this.items.push(`<text${attributes({
      x: number(plain ? x + e : x),
      y: number(plain ? y + f : y),
      transform: plain ? null : `matrix(${[a, b, c, d, e, f].map(number).join(' ')})`,
      fill: this.fillStyle,
      opacity: this.globalAlpha === 1 ? null : this.globalAlpha,
      'text-anchor': anchors[this.textAlign] ?? 'start',
      'dominant-baseline': baselines[this.textBaseline] ?? null,
      ...fontAttributes(this.font),
    })}>${escaped(text)}</text>`);
  }

  measureText(text) {
    this.measurer.font = this.font;
    return this.measurer.measureText(text);
  }
}
