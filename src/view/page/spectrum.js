// Plotting spectra: their values above and their slopes below, against the
// CITS image or the bias, sharing the horizontal axis, each spectrum in
// one colour in both plots and named in a legend inside the upper one;
// the current image marked, and the image under the mouse. Values that are
// missing leave gaps in the curves.
import { clearPlot, drawFrame, drawNote, drawXAxis, drawYAxis, linear, paddedRange } from './axes.js';
import { remember, sharpContext } from './canvas.js';

// The spectrum shown, where it is not kept (a kept one has its own colour).
export const shownColour = '#2c115f';
const markColour = '#ff2d2d';
const pointedColour = '#777';
const font = '12px system-ui, sans-serif';

// plot: {
//   curves: the spectra, [{ values, slopes, colour, name }]: one number or
//     null per CITS image (slopes in the unit of slopeTitle), the one shown
//     first, drawn over the others;
//   current: the image marked;
//   pointed: the image under the mouse, marked too, or null;
//   axis: { low, high, whole, title, at(k) } the horizontal axis and the
//     position of image k on it;
//   valueTitle, slopeTitle: the vertical axes' titles;
//   slopeNote: what the slopes are taken over, above their plot.
// }
// Returns where it drew: { left, width, top, bottom } of the plots, in CSS
// pixels, for finding the image under the mouse.
export function drawSpectrum(canvas, plot) {
  remember(canvas, plot);
  // Not too flat beside the other panels, where the panel is narrow.
  const { context, width, height } = sharpContext(canvas, canvas.clientWidth ? Math.round(Math.max(canvas.clientWidth * 0.8, 340)) : 480);
  const left = 78;
  const right = 15;
  const top = 12;
  // Room above the slopes' plot for their note.
  const gap = 26;
  const bottom = 46;
  const room = height - top - gap - bottom;
  const valueBox = { left, top, width: width - left - right, height: Math.round(room * 0.55) };
  const slopeBox = { ...valueBox, top: valueBox.top + valueBox.height + gap, height: room - valueBox.height };
  clearPlot(context, width, height);

  const xOf = linear(plot.axis.low, plot.axis.high, left, left + valueBox.width);
  const xOfImage = (k) => xOf(plot.axis.at(k));
  const panes = [
    { box: valueBox, data: (curve) => curve.values, title: plot.valueTitle },
    { box: slopeBox, data: (curve) => curve.slopes, title: plot.slopeTitle },
  ];
  // The shown spectrum drawn last, over the others.
  const order = [...plot.curves].reverse();
  for (const pane of panes) {
    // Every curve inside its plot.
    pane.range = paddedRange(plot.curves.flatMap(pane.data));
    drawYAxis(context, pane.box, pane.range, pane.title);
    drawXAxis(context, pane.box, plot.axis, pane.box === slopeBox);
  }
  markImage(context, valueBox, slopeBox, xOfImage(plot.current), markColour, [4, 3]);
  if (plot.pointed !== null && plot.pointed !== undefined) {
    markImage(context, valueBox, slopeBox, xOfImage(plot.pointed), pointedColour, []);
  }
  for (const pane of panes) {
    const { box, data, range } = pane;
    if (range) {
      const yOf = linear(range.low, range.high, box.top + box.height, box.top);
      for (const curve of order) {
        drawCurve(context, data(curve), xOfImage, yOf, curve.colour);
      }
      const shown = data(plot.curves[0]);
      markValue(context, shown[plot.current], xOfImage(plot.current), yOf, markColour);
      if (plot.pointed !== null && plot.pointed !== undefined) {
        for (const curve of order) {
          markValue(context, data(curve)[plot.pointed], xOfImage(plot.pointed), yOf, curve.colour);
        }
      }
      pane.yOf = yOf;
    } else {
      drawNote(context, box, 'not measured');
    }
    drawFrame(context, box);
  }
  context.font = font;
  context.fillStyle = '#222';
  context.textAlign = 'right';
  context.textBaseline = 'bottom';
  context.fillText(plot.slopeNote, slopeBox.left + slopeBox.width, slopeBox.top - 4);
  // The names as the legend gives them, for whoever cannot see it.
  const names = plot.curves.map((curve) => curve.name).join('; ');
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', `Spectra: ${names}`);
  canvas.dataset.legend = names;
  drawNames(context, valueBox, plot.curves, (curve, k) => {
    const v = curve.values[k];
    return v === null || v === undefined || !panes[0].range ? null : { x: xOfImage(k), y: panes[0].yOf(v) };
  });
  return { left, width: valueBox.width, top: valueBox.top, bottom: slopeBox.top + slopeBox.height };
}

// A line through both plots at an image.
function markImage(context, upper, lower, x, colour, dash) {
  const at = Math.round(x) + 0.5;
  context.strokeStyle = colour;
  context.lineWidth = 1;
  context.setLineDash(dash);
  context.beginPath();
  context.moveTo(at, upper.top);
  context.lineTo(at, upper.top + upper.height);
  context.moveTo(at, lower.top);
  context.lineTo(at, lower.top + lower.height);
  context.stroke();
  context.setLineDash([]);
}

// A dot on a curve, with a white rim to be seen on the others.
function markValue(context, value, x, yOf, colour) {
  if (value === null || value === undefined) {
    return;
  }
  context.fillStyle = colour;
  context.strokeStyle = '#fff';
  context.lineWidth = 1;
  context.beginPath();
  context.arc(x, yOf(value), 3.5, 0, 2 * Math.PI);
  context.fill();
  context.stroke();
}

// The line through the values, broken where one is missing; a lone value
// is a dot.
function drawCurve(context, data, xOf, yOf, colour) {
  context.strokeStyle = colour;
  context.fillStyle = colour;
  context.lineWidth = 1.5;
  context.beginPath();
  data.forEach((v, k) => {
    if (v === null) {
      return;
    }
    const joined = k > 0 && data[k - 1] !== null;
    const alone = !joined && (k + 1 >= data.length || data[k + 1] === null);
    if (alone) {
      context.fillRect(xOf(k) - 2, yOf(v) - 2, 4, 4);
    } else if (joined) {
      context.lineTo(xOf(k), yOf(v));
    } else {
      context.moveTo(xOf(k), yOf(v));
    }
  });
  context.stroke();
}

// The legend: each spectrum's colour and name, in the corner of the box
// where the fewest points of the curves lie (`pointOf(curve, k)` gives
// them), on a white ground.
function drawNames(context, box, curves, pointOf) {
  context.font = font;
  const line = 16;
  const across = Math.max(...curves.map((curve) => context.measureText(curve.name).width)) + 36;
  const down = curves.length * line + 8;
  const corners = [
    { x: box.left + box.width - across - 6, y: box.top + 6 },
    { x: box.left + 6, y: box.top + 6 },
    { x: box.left + box.width - across - 6, y: box.top + box.height - down - 6 },
    { x: box.left + 6, y: box.top + box.height - down - 6 },
  ];
  const covered = (corner) => curves.reduce((count, curve) => count + curve.values.filter((_, k) => {
    const point = pointOf(curve, k);
    return point && point.x >= corner.x && point.x <= corner.x + across && point.y >= corner.y && point.y <= corner.y + down;
  }).length, 0);
  const counts = corners.map(covered);
  const { x, y } = corners[counts.indexOf(Math.min(...counts))];
  context.fillStyle = 'rgba(255, 255, 255, 0.88)';
  context.strokeStyle = '#bbb';
  context.lineWidth = 1;
  context.fillRect(x, y, across, down);
  context.strokeRect(x + 0.5, y + 0.5, across - 1, down - 1);
  context.textAlign = 'left';
  context.textBaseline = 'middle';
  curves.forEach((curve, i) => {
    const middle = y + 4 + line * i + line / 2;
    context.strokeStyle = curve.colour;
    context.lineWidth = 2;
    context.beginPath();
    context.moveTo(x + 6, middle);
    context.lineTo(x + 26, middle);
    context.stroke();
    context.fillStyle = '#222';
    context.fillText(curve.name, x + 31, middle);
  });
}
