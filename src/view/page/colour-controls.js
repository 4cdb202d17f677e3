// Each panel's colour controls: its colour map, its contrast and the two
// ends of a manual contrast, written into state.colours for the kind of
// values the panel shows in the view chosen. The ends' fields
// show the ends in use as their placeholders while the contrast is not
// manual; an end typed in makes it manual, the other end staying where it
// was. Ends are values as shown: per volt where slopes are.
import { formatValue } from './numbers.js';
import { cutColourSlot, imageColourSlot, set, state, subscribe } from './state.js';

const $ = (id) => document.getElementById(id);

// The controls of each panel, and the member of state.colours they set.
const panels = [
  { prefix: 'colour', map: 'colour-map', contrast: 'contrast', slot: () => imageColourSlot(state.view.mode) },
  { prefix: 'linecut', map: 'linecut-colour-map', contrast: 'linecut-contrast', slot: () => cutColourSlot(state.view.mode) },
  { prefix: 'fourier', map: 'fourier-colour-map', contrast: 'fourier-contrast', slot: () => 'fourier' },
  { prefix: 'qcut', map: 'qcut-colour-map', contrast: 'qcut-contrast', slot: () => 'qcut' },
];

// The ends each member of state.colours was last drawn with, [low, high].
const drawn = {};

// An end as the fields and the address write it: six significant digits,
// enough to tell apart the ends of any picture.
export function limitText(value) {
  return String(Number(value.toPrecision(6)));
}

// A number typed as an end: a decimal or exponent form, else null.
export function parseLimit(text) {
  const trimmed = text.trim();
  const value = trimmed === '' ? NaN : Number(trimmed);
  return Number.isFinite(value) ? value : null;
}

// Called by the panels when they draw with a member's colours.
export function drewWith(slot, range) {
  drawn[slot] = range;
  for (const panel of panels) {
    if (panel.slot() === slot) {
      showPanel(panel);
    }
  }
}

function fields(panel) {
  return { low: $(`${panel.prefix}-low`), high: $(`${panel.prefix}-high`), message: $(`${panel.prefix}-message`) };
}

function say(panel, text) {
  const { message } = fields(panel);
  message.textContent = text;
  message.hidden = text === '';
}

function showPanel(panel) {
  const colours = state.colours[panel.slot()];
  const inUse = drawn[panel.slot()];
  $(panel.map).value = colours.map;
  $(panel.contrast).value = colours.contrast;
  const { low, high } = fields(panel);
  const manual = colours.contrast === 'manual' && colours.low < colours.high;
  // Not over what is being typed.
  if (document.activeElement !== low) {
    low.value = manual ? limitText(colours.low) : '';
  }
  if (document.activeElement !== high) {
    high.value = manual ? limitText(colours.high) : '';
  }
  low.placeholder = inUse ? formatValue(inUse[0]) : 'low';
  high.placeholder = inUse ? formatValue(inUse[1]) : 'high';
}

function change(panel, changes) {
  const slot = panel.slot();
  set({ colours: { [slot]: { ...state.colours[slot], ...changes } } });
}

// A manual contrast starts from the ends in use, so that nothing moves
// until an end is typed.
function chooseContrast(panel) {
  const contrast = $(panel.contrast).value;
  say(panel, '');
  if (contrast !== 'manual') {
    change(panel, { contrast, low: null, high: null });
    return;
  }
  const inUse = drawn[panel.slot()];
  const [low, high] = inUse ? inUse.map((end) => Number(limitText(end))) : [null, null];
  change(panel, { contrast, low, high: high > low ? high : null });
}

// The ends typed: each field's number, or the end in use (as the fields
// write it) where it is empty; applied where the low one is below the high one.
function typeLimit(panel) {
  const { low, high } = fields(panel);
  const inUse = (drawn[panel.slot()] ?? [NaN, NaN]).map((end) => parseLimit(limitText(end)));
  const ends = [low, high].map((field, i) => (field.value.trim() === '' ? inUse[i] : parseLimit(field.value)));
  if (ends.some((end) => end === null) || !(ends[0] < ends[1])) {
    say(panel, 'The ends: two numbers, the low one first');
    return;
  }
  say(panel, '');
  change(panel, { contrast: 'manual', low: ends[0], high: ends[1] });
}

export function startColourControls() {
  for (const panel of panels) {
    $(panel.map).addEventListener('change', () => change(panel, { map: $(panel.map).value }));
    $(panel.contrast).addEventListener('change', () => chooseContrast(panel));
    const { low, high } = fields(panel);
    low.addEventListener('change', () => typeLimit(panel));
    high.addEventListener('change', () => typeLimit(panel));
  }
  subscribe(['colours', 'view.mode'], () => panels.forEach(showPanel));
  panels.forEach(showPanel);
}
