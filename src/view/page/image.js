// Drawing a CITS image on its canvas, one canvas pixel per image pixel
// (the canvas is scaled by the page, without smoothing), and its colour bar.
import { sharpContext } from './canvas.js';
import { colourTable, formatValue, missingColour, niceTicks } from './colours.js';

export function drawImage(canvas, image, columns, rows, mapName, low, high) {
  canvas.width = Math.max(columns, 1);
  canvas.height = Math.max(rows, 1);
  const context = canvas.getContext('2d');
  const picture = context.createImageData(canvas.width, canvas.height);
  const table = colourTable(mapName);
  const scale = 255 / (high - low);
  const pixels = columns * rows;
  for (let i = 0; i < pixels; i++) {
    const colour = i < image.measured
      ? table[Math.max(0, Math.min(255, Math.round((image.values[i] - low) * scale)))]
      : missingColour;
    picture.data[4 * i] = colour[0];
    picture.data[4 * i + 1] = colour[1];
    picture.data[4 * i + 2] = colour[2];
    picture.data[4 * i + 3] = 255;
  }
  context.putImageData(picture, 0, 0);
}

// The bar of the map with five values below it, and the colour of pixels
// that are not measured at its end when there are any.
export function drawColourBar(canvas, mapName, low, high, withMissing) {
  const { context, width, height } = sharpContext(canvas, 46);
  const missingWidth = withMissing ? 110 : 0;
  const barWidth = Math.max(width - missingWidth - 20, 2);
  context.clearRect(0, 0, width, height);
  const table = colourTable(mapName);
  for (let x = 0; x < barWidth; x++) {
    const c = table[Math.round((x / (barWidth - 1)) * 255)];
    context.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
    context.fillRect(10 + x, 2, 1, 20);
  }
  context.strokeStyle = '#888';
  context.strokeRect(9.5, 1.5, barWidth + 1, 21);
  context.fillStyle = '#222';
  context.font = '12px system-ui, sans-serif';
  context.textBaseline = 'top';
  // Labels where their values lie on the bar; whole samples, so one apart at the least.
  for (const value of niceTicks(low, high, 4, 1)) {
    const x = 10 + ((value - low) / (high - low)) * (barWidth - 1);
    context.fillRect(Math.round(x), 22, 1, 5);
    context.textAlign = x < 40 ? 'left' : x > barWidth - 20 ? 'right' : 'center';
    context.fillText(formatValue(value), x, 29);
  }
  if (withMissing) {
    const x = width - missingWidth;
    context.fillStyle = `rgb(${missingColour.join(',')})`;
    context.fillRect(x, 2, 20, 20);
    context.fillStyle = '#222';
    context.textAlign = 'left';
    context.fillText('not measured', x + 25, 6);
  }
}
