// Plotting a spectrum: value against CITS image, with labelled axes and
// the current image marked. Values that the file does not hold leave gaps.
import { sharpContext } from './canvas.js';
import { formatValue, niceTicks } from './colours.js';

export function drawSpectrum(canvas, values, current, yLabel) {
  const { context, width, height } = sharpContext(canvas, Math.round(canvas.clientWidth * 0.63) || 380);
  const left = 70;
  const right = 15;
  const top = 15;
  const bottom = 50;
  const plotWidth = width - left - right;
  const plotHeight = height - top - bottom;
  context.clearRect(0, 0, width, height);
  context.fillStyle = '#fff';
  context.fillRect(0, 0, width, height);

  const held = values.filter((v) => v !== null);
  // Nothing measured: the frame and the images, and no scale of values.
  const measured = held.length > 0;
  let low = held.length ? held.reduce((a, b) => Math.min(a, b)) : 0;
  let high = held.length ? held.reduce((a, b) => Math.max(a, b)) : 1;
  if (high === low) {
    low -= 1;
    high += 1;
  }
  const margin = (high - low) * 0.05;
  low -= margin;
  high += margin;
  const lastImage = Math.max(values.length - 1, 1);
  const xOf = (k) => left + (k / lastImage) * plotWidth;
  const yOf = (v) => top + (1 - (v - low) / (high - low)) * plotHeight;

  context.font = '12px system-ui, sans-serif';
  context.strokeStyle = '#e3e3e3';
  context.fillStyle = '#222';
  context.lineWidth = 1;
  context.textAlign = 'right';
  context.textBaseline = 'middle';
  for (const v of measured ? niceTicks(low, high, 6) : []) {
    const y = Math.round(yOf(v)) + 0.5;
    context.beginPath();
    context.moveTo(left, y);
    context.lineTo(left + plotWidth, y);
    context.stroke();
    context.fillText(formatValue(v), left - 6, y);
  }
  context.textAlign = 'center';
  context.textBaseline = 'top';
  for (const k of niceTicks(0, lastImage, 8, 1)) {
    const x = Math.round(xOf(k)) + 0.5;
    context.beginPath();
    context.moveTo(x, top + plotHeight);
    context.lineTo(x, top + plotHeight + 5);
    context.strokeStyle = '#222';
    context.stroke();
    context.fillText(String(k), x, top + plotHeight + 7);
  }
  context.strokeStyle = '#222';
  context.strokeRect(left + 0.5, top + 0.5, plotWidth, plotHeight);
  if (!measured) {
    context.fillStyle = '#666';
    context.textBaseline = 'middle';
    context.fillText('not measured', left + plotWidth / 2, top + plotHeight / 2);
    context.fillStyle = '#222';
    context.textBaseline = 'top';
  }

  context.fillText('CITS image', left + plotWidth / 2, height - 18);
  context.save();
  context.translate(14, top + plotHeight / 2);
  context.rotate(-Math.PI / 2);
  context.textBaseline = 'middle';
  context.fillText(yLabel, 0, 0);
  context.restore();

  // The current image.
  const cx = Math.round(xOf(current)) + 0.5;
  context.strokeStyle = '#ff2d2d';
  context.setLineDash([4, 3]);
  context.beginPath();
  context.moveTo(cx, top);
  context.lineTo(cx, top + plotHeight);
  context.stroke();
  context.setLineDash([]);

  context.strokeStyle = '#2c115f';
  context.lineWidth = 1.5;
  context.beginPath();
  let drawing = false;
  values.forEach((v, k) => {
    if (v === null) {
      drawing = false;
      return;
    }
    if (drawing) {
      context.lineTo(xOf(k), yOf(v));
    } else {
      context.moveTo(xOf(k), yOf(v));
      drawing = true;
    }
  });
  context.stroke();
  if (values.length === 1 && values[0] !== null) {
    context.fillStyle = '#2c115f';
    context.fillRect(xOf(0) - 2, yOf(values[0]) - 2, 4, 4);
  }
  if (current < values.length && values[current] !== null) {
    context.fillStyle = '#ff2d2d';
    context.beginPath();
    context.arc(xOf(current), yOf(values[current]), 3.5, 0, 2 * Math.PI);
    context.fill();
  }
}
