// Spectra kept for comparison: the spectrum shown, kept as a curve of its
// own colour in the plots and a mark of that colour at its place on the
// image, listed with a button that removes it; and all spectra shown, as
// one CSV file.
import { fetchSpectrum, fetchSpectrumTable, isAborted, saveBlob, superseding } from './api.js';
import { setStatus } from './status.js';
import { placeName, sameArea, set, state, subscribe } from './state.js';

const $ = (id) => document.getElementById(id);

// Eight colours well apart (Tableau's ten without the orange and the red,
// too near the current image's mark), dark enough on white; on the image
// each mark has a white outline.
export const palette = ['#1f77b4', '#2ca02c', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];

function keptAlready(area) {
  return state.kept.some((curve) => sameArea(curve.area, area));
}

// The keep button: there is a spectrum, not kept yet, and a colour free.
function showKeepButton() {
  const button = $('keep-spectrum');
  const full = state.kept.length >= palette.length;
  button.disabled = !state.spectrum || full || keptAlready(state.spectrum.area);
  button.title = full ? `${palette.length} spectra are kept at most: remove one first` : '';
  $('download-spectra').hidden = state.kept.length === 0;
}

function showKept() {
  const list = $('kept');
  list.replaceChildren(...state.kept.map((curve) => {
    const item = document.createElement('li');
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = curve.colour;
    const name = document.createElement('span');
    name.textContent = placeName(curve.area);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'remove';
    remove.textContent = '×';
    remove.title = `Remove ${placeName(curve.area)}`;
    remove.setAttribute('aria-label', remove.title);
    remove.addEventListener('click', () => removeKept(curve));
    item.append(swatch, name, remove);
    return item;
  }));
  list.hidden = state.kept.length === 0;
  showKeepButton();
}

function keepSpectrum() {
  const spectrum = state.spectrum;
  if (!spectrum || state.kept.length >= palette.length || keptAlready(spectrum.area)) {
    return;
  }
  // The first colour not in use, so that a colour freed is taken again.
  const colour = palette.find((c) => !state.kept.some((curve) => curve.colour === c));
  set({ kept: [...state.kept, { area: spectrum.area, colour, values: spectrum.values, slopes: spectrum.slopes }] });
}

function removeKept(curve) {
  set({ kept: state.kept.filter((other) => other !== curve) });
}

// Fetches the kept spectra again: their slopes follow the window, and a
// growing file adds samples; and those kept without their values (from the
// page's address). A refresh on its way is aborted by the next.
const refreshes = superseding();

async function refreshKept(changed) {
  const window = state.view.window;
  const kept = state.kept;
  const wanted = changed.has('view.window') || changed.has('dataSet') || kept.some((curve) => curve.values === null);
  if (kept.length === 0 || !wanted) {
    return;
  }
  const signal = refreshes.next();
  try {
    const answers = await Promise.all(kept.map((curve) => fetchSpectrum(curve.area, window, null, signal)));
    // Only if neither the list nor the window changed meanwhile.
    if (window === state.view.window && kept === state.kept) {
      set({ kept: kept.map((curve, i) => ({ ...curve, ...answers[i] })) });
    }
  } catch (error) {
    if (!isAborted(error)) {
      setStatus(String(error.message));
    }
  }
}

// The areas of every spectrum shown: the current one first, then the kept
// ones as listed, each once.
function shownAreas() {
  const areas = state.spectrum ? [state.spectrum.area] : [];
  for (const curve of state.kept) {
    if (!areas.some((area) => sameArea(area, curve.area))) {
      areas.push(curve.area);
    }
  }
  return areas;
}

// The CSV file of every spectrum shown: the column `image` (and `bias_V`
// with a bias); for each spectrum, named by its place, its `value`, its
// `slope` (per image step) and, with a bias, its `slope_per_V`; last the
// `window` the slopes are taken over (its half-width, on every line). Each
// number as the spectrum's own CSV file writes it (whole samples for a
// pixel, three decimals for a mean, empty where not measured).
export async function spectraCsv() {
  const areas = shownAreas();
  const { window } = state.view;
  const { bias } = state;
  const tables = await Promise.all(areas.map((area) => fetchSpectrumTable(area, window, bias)));
  const first = tables[0];
  // Asked without a bias, the server writes its own where it has one; the
  // page, without a bias, leaves those columns out as it does in its plots.
  const biased = (name) => bias !== null || !name.includes('_V');
  const leading = ['image', 'bias_V'].filter((name) => first.names.includes(name) && biased(name));
  const measures = ['value', 'slope', 'slope_per_V'].filter((name) => first.names.includes(name) && biased(name));
  const names = [...leading];
  for (const area of areas) {
    names.push(...measures.map((measure) => `${placeName(area)} ${measure}`));
  }
  const lines = [[...names, 'window'].join(',')];
  first.rows.forEach((row, i) => {
    const fields = leading.map((name) => row[first.names.indexOf(name)]);
    for (const table of tables) {
      fields.push(...measures.map((measure) => table.rows[i]?.[table.names.indexOf(measure)] ?? ''));
    }
    fields.push(String(window));
    lines.push(fields.join(','));
  });
  return `${lines.join('\n')}\n`;
}

async function downloadSpectra() {
  if (!state.spectrum && state.kept.length === 0) {
    return;
  }
  try {
    const text = await spectraCsv();
    saveBlob(new Blob([text], { type: 'text/csv' }), `ts${state.dataSet.fileNumber}_spectra.csv`);
  } catch (error) {
    setStatus(String(error.message));
  }
}

export function startKept() {
  subscribe(['kept'], showKept);
  subscribe(['spectrum'], showKeepButton);
  subscribe(['view.window', 'dataSet', 'kept'], refreshKept);
  $('keep-spectrum').addEventListener('click', keepSpectrum);
  $('download-spectra').addEventListener('click', downloadSpectra);
}
