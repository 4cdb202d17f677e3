// The frame, axes, ticks and grid of a plot on a canvas; the
// curves are drawn into the frame by whoever uses it. A box is
// { left, top, width, height } in CSS pixels.
import { formatTick, niceTicks } from './numbers.js';

const font = '12px system-ui, sans-serif';
const ink = '#222';

// The values' range with a little room above and below, so that a curve
// does not run along the frame; null when there is no value.
export function paddedRange(values) {
  const held = values.filter((v) => v !== null && Number.isFinite(v));
  if (held.length === 0) {
    return null;
  }
  let low = held.reduce((a, b) => Math.min(a, b));
  let high = held.reduce((a, b) => Math.max(a, b));
  if (high === low) {
    const room = Math.abs(low) > 0 ? Math.abs(low) * 0.01 : 1;
    low -= room;
    high += room;
  }
  const margin = (high - low) * 0.05;
  return { low: low - margin, high: high + margin };
}

// The function from a value to a pixel position.
export function linear(low, high, from, to) {
  return (v) => from + ((v - low) / (high - low)) * (to - from);
}

export function clearPlot(context, width, height) {
  context.clearRect(0, 0, width, height);
  context.fillStyle = '#fff';
  context.fillRect(0, 0, width, height);
}

export function drawFrame(context, box) {
  context.strokeStyle = ink;
  context.lineWidth = 1;
  context.strokeRect(box.left + 0.5, box.top + 0.5, box.width, box.height);
}

// Grid lines across the box (or, with `grid` false, tick marks left of it,
// for a box that holds a picture) and tick labels left of it at round
// values of the range, and the axis title turned upright beside them. The
// values grow upwards, or `downward`.
export function drawYAxis(context, box, range, title, { grid = true, downward = false } = {}) {
  context.font = font;
  context.lineWidth = 1;
  if (range) {
    const bottom = box.top + box.height;
    const yOf = downward ? linear(range.low, range.high, box.top, bottom) : linear(range.low, range.high, bottom, box.top);
    const ticks = niceTicks(range.low, range.high, Math.max(2, Math.round(box.height / 35)));
    context.strokeStyle = grid ? '#e3e3e3' : ink;
    context.fillStyle = ink;
    context.textAlign = 'right';
    context.textBaseline = 'middle';
    for (const v of ticks.values) {
      const y = Math.round(yOf(v)) + 0.5;
      context.beginPath();
      context.moveTo(grid ? box.left : box.left - 5, y);
      context.lineTo(grid ? box.left + box.width : box.left, y);
      context.stroke();
      context.fillText(formatTick(v, ticks.step), box.left - (grid ? 6 : 8), y);
    }
  }
  context.save();
  context.fillStyle = ink;
  context.translate(14, box.top + box.height / 2);
  context.rotate(-Math.PI / 2);
  context.textAlign = 'center';
  context.textBaseline = 'middle';
  context.fillText(title, 0, 0);
  context.restore();
}

// Tick marks under the box at round values of axis.low to axis.high; with
// `labels` their values and the axis title below them. `whole` axes (image
// numbers) have ticks one apart at the least.
export function drawXAxis(context, box, axis, labels) {
  const xOf = linear(axis.low, axis.high, box.left, box.left + box.width);
  const ticks = niceTicks(axis.low, axis.high, Math.max(2, Math.round(box.width / 70)), axis.whole ? 1 : 0);
  const bottom = box.top + box.height;
  context.font = font;
  context.strokeStyle = ink;
  context.fillStyle = ink;
  context.lineWidth = 1;
  context.textAlign = 'center';
  context.textBaseline = 'top';
  for (const v of ticks.values) {
    const x = Math.round(xOf(v)) + 0.5;
    context.beginPath();
    context.moveTo(x, bottom);
    context.lineTo(x, bottom + 5);
    context.stroke();
    if (labels) {
      context.fillText(formatTick(v, ticks.step), x, bottom + 7);
    }
  }
  if (labels) {
    context.fillText(axis.title, box.left + box.width / 2, bottom + 26);
  }
}

// A word in the middle of an empty box.
export function drawNote(context, box, text) {
  context.font = font;
  context.fillStyle = '#666';
  context.textAlign = 'center';
  context.textBaseline = 'middle';
  context.fillText(text, box.left + box.width / 2, box.top + box.height / 2);
}

// The current image k on a picture of a column per image (a line cut, a
// dispersion cut): a dashed red line down the picture and a triangle above it.
export function drawImageMark(context, box, axis, k) {
  const x = Math.round(linear(axis.low, axis.high, box.left, box.left + box.width)(axis.at(k))) + 0.5;
  context.strokeStyle = '#ff2d2d';
  context.lineWidth = 1.5;
  context.setLineDash([4, 3]);
  context.beginPath();
  context.moveTo(x, box.top);
  context.lineTo(x, box.top + box.height);
  context.stroke();
  context.setLineDash([]);
  context.fillStyle = '#ff2d2d';
  context.beginPath();
  context.moveTo(x - 5, box.top - 8);
  context.lineTo(x + 5, box.top - 8);
  context.lineTo(x, box.top);
  context.fill();
}

// The row and column of such a picture of `rows` x `columns` cells under the
// mouse, or null; with `reversed`, the columns counted from the right.
export function cellUnder(event, canvas, columns, rows, reversed) {
  const frame = canvas.getBoundingClientRect();
  const column = Math.floor(((event.clientX - frame.left) / frame.width) * columns);
  const row = Math.floor(((event.clientY - frame.top) / frame.height) * rows);
  if (column < 0 || column >= columns || row < 0 || row >= rows) {
    return null;
  }
  return { row, column: reversed ? columns - 1 - column : column };
}
