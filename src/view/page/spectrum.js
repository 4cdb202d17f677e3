// Plotting a spectrum: its values above and its slope below, against the
// CITS image or the bias, sharing the horizontal axis, with the current
// image marked. Values that are missing leave gaps in the curves.
import { clearPlot, drawFrame, drawLegend, drawNote, drawXAxis, drawYAxis, linear, paddedRange } from './axes.js';
import { remember, sharpContext } from './canvas.js';

export const valueColour = '#2c115f';
export const slopeColour = '#d95f02';
const markColour = '#ff2d2d';

// plot: {
//   values, slopes: one number or null per CITS image (slopes in the unit
//     of slopeTitle);
//   current: the image marked;
//   axis: { low, high, whole, title, at(k) } the horizontal axis and the
//     position of image k on it;
//   valueTitle, slopeTitle: the vertical axes' titles;
//   valueLegend, slopeLegend: the curves' names;
//   kept: the other spectra kept, [{ values, slopes, colour }], each drawn
//     in its colour in both plots, under the current one;
//   colour: the current spectrum's colour where it is kept too.
// }
export function drawSpectrum(canvas, plot) {
  remember(canvas, plot);
  // Not too flat beside the other panels, where the panel is narrow.
  const { context, width, height } = sharpContext(canvas, canvas.clientWidth ? Math.round(Math.max(canvas.clientWidth * 0.8, 340)) : 480);
  const left = 78;
  const right = 15;
  // Room above each plot for its legend.
  const top = 22;
  const gap = 26;
  const bottom = 46;
  const room = height - top - gap - bottom;
  const valueBox = { left, top, width: width - left - right, height: Math.round(room * 0.55) };
  const slopeBox = { ...valueBox, top: valueBox.top + valueBox.height + gap, height: room - valueBox.height };
  clearPlot(context, width, height);

  const xOf = linear(plot.axis.low, plot.axis.high, left, left + valueBox.width);
  // A spectrum kept is drawn in its colour in both plots, shown or not.
  const colours = plot.colour ? [plot.colour, plot.colour] : [valueColour, slopeColour];
  const panes = [
    { box: valueBox, data: plot.values, colour: colours[0], title: plot.valueTitle, legend: plot.valueLegend },
    { box: slopeBox, data: plot.slopes, colour: colours[1], title: plot.slopeTitle, legend: plot.slopeLegend },
  ];
  const kept = plot.kept ?? [];
  panes[0].others = kept.map((curve) => ({ data: curve.values, colour: curve.colour }));
  panes[1].others = kept.map((curve) => ({ data: curve.slopes, colour: curve.colour }));
  for (const pane of panes) {
    // Every curve inside its plot.
    pane.range = paddedRange([pane.data, ...pane.others.map((other) => other.data)].flat());
    drawYAxis(context, pane.box, pane.range, pane.title);
    drawXAxis(context, pane.box, plot.axis, pane.box === slopeBox);
  }
  markImage(context, valueBox, slopeBox, xOf(plot.axis.at(plot.current)));
  for (const { box, data, colour, range, others } of panes) {
    if (range) {
      const yOf = linear(range.low, range.high, box.top + box.height, box.top);
      for (const other of others) {
        drawCurve(context, other.data, (k) => xOf(plot.axis.at(k)), yOf, other.colour);
      }
      drawCurve(context, data, (k) => xOf(plot.axis.at(k)), yOf, colour);
      markValue(context, data[plot.current], xOf(plot.axis.at(plot.current)), yOf);
    } else {
      drawNote(context, box, 'not measured');
    }
    drawFrame(context, box);
  }
  drawLegend(context, valueBox, [{ colour: colours[0], text: plot.valueLegend }]);
  drawLegend(context, slopeBox, [{ colour: colours[1], text: plot.slopeLegend }]);
}

// A dashed line through both plots at the current image.
function markImage(context, upper, lower, x) {
  const at = Math.round(x) + 0.5;
  context.strokeStyle = markColour;
  context.lineWidth = 1;
  context.setLineDash([4, 3]);
  context.beginPath();
  context.moveTo(at, upper.top);
  context.lineTo(at, upper.top + upper.height);
  context.moveTo(at, lower.top);
  context.lineTo(at, lower.top + lower.height);
  context.stroke();
  context.setLineDash([]);
}

function markValue(context, value, x, yOf) {
  if (value === null || value === undefined) {
    return;
  }
  context.fillStyle = markColour;
  context.beginPath();
  context.arc(x, yOf(value), 3.5, 0, 2 * Math.PI);
  context.fill();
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
