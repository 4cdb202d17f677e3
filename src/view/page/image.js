// Drawing the image panel's pictures: the image on its canvas, one canvas
// pixel per image pixel (the canvas is scaled by the page, without
// smoothing), and the colour bar under it.
import { remember, sharpContext } from './canvas.js';
import { colourTable, missingColour } from './colours.js';
import { formatTick, formatValue, niceTicks } from './numbers.js';

// values: one number per pixel, line by line, NaN where not measured.
export function drawImage(canvas, values, columns, rows, mapName, low, high) {
  canvas.width = Math.max(columns, 1);
  canvas.height = Math.max(rows, 1);
  const context = canvas.getContext('2d');
  const picture = context.createImageData(canvas.width, canvas.height);
  const table = colourTable(mapName);
  const scale = 255 / (high - low);
  const pixels = columns * rows;
  for (let i = 0; i < pixels; i++) {
    const v = values[i];
    const colour = Number.isNaN(v) ? missingColour : table[Math.max(0, Math.min(255, Math.round((v - low) * scale)))];
    picture.data[4 * i] = colour[0];
    picture.data[4 * i + 1] = colour[1];
    picture.data[4 * i + 2] = colour[2];
    picture.data[4 * i + 3] = 255;
  }
  context.putImageData(picture, 0, 0);
}

// The bar of the map from low to high, what it shows above it, its values
// below it, and the colour of pixels that are not measured at its end when
// there are any. low and high are values as shown (a slope per volt where
// there is a bias), low < high: the bar runs from the lowest value at the
// left to the highest at the right, in the colours drawImage gives them.
// `whole` values are labelled one apart at the least, so that no two
// labels read the same. The canvas tells its title, its ends and its
// labels (left to right) in its aria-label and data-ticks.
export function drawColourBar(canvas, bar) {
  remember(canvas, bar);
  const { mapName, low, high, withMissing, title, whole = false } = bar;
  const { context, width, height } = sharpContext(canvas, 62);
  const missingWidth = withMissing ? 110 : 0;
  const barWidth = Math.max(width - missingWidth - 20, 2);
  const barTop = 17;
  context.clearRect(0, 0, width, height);
  context.font = '12px system-ui, sans-serif';
  context.fillStyle = '#222';
  context.textBaseline = 'top';
  context.textAlign = 'left';
  context.fillText(title, 10, 1);

  const table = colourTable(mapName);
  for (let x = 0; x < barWidth; x++) {
    const c = table[Math.round((x / (barWidth - 1)) * 255)];
    context.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
    context.fillRect(10 + x, barTop, 1, 20);
  }
  context.strokeStyle = '#888';
  context.strokeRect(9.5, barTop - 0.5, barWidth + 1, 21);
  context.fillStyle = '#222';
  const ticks = niceTicks(low, high, Math.max(2, Math.floor(barWidth / 75)), whole ? 1 : 0);
  const labels = [];
  for (const value of ticks.values) {
    const x = 10 + ((value - low) / (high - low)) * (barWidth - 1);
    context.fillRect(Math.round(x), barTop + 20, 1, 5);
    // Centred under its tick, but kept inside the canvas.
    const label = formatTick(value, ticks.step);
    const half = context.measureText(label).width / 2;
    context.textAlign = 'center';
    context.fillText(label, Math.max(half, Math.min(width - missingWidth - half, x)), barTop + 27);
    labels.push(label);
  }
  if (withMissing) {
    const x = width - missingWidth;
    context.fillStyle = `rgb(${missingColour.join(',')})`;
    context.fillRect(x, barTop, 20, 20);
    context.fillStyle = '#222';
    context.textAlign = 'left';
    context.fillText('not measured', x + 25, barTop + 4);
  }
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', `${title}: colours from ${formatValue(low, whole)} at the left `
    + `to ${formatValue(high, whole)} at the right`);
  canvas.dataset.ticks = labels.join(' ');
}

// The values as shown: the values times the scale (a slope from the unit
// the server gives to the unit shown), NaN where not measured.
export function scaled(values, scale) {
  return scale === 1 ? values : Float64Array.from(values, (v) => v * scale);
}
