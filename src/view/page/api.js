// Talking to the server: every request under /api/ carries the viewer's
// token in the header X-Citsconv-Token, never in an address, so that no
// link, history entry or download record holds it. Whether the server
// answers, and takes the token, is told in the page's problem box.
//
// A request that a newer one of the same panel makes pointless is aborted
// (see superseding): the server then stops its work at once, so that
// stepping quickly through the images queues nothing there. An aborted
// request rejects with an error for which isAborted is true, which the
// page does not show.
import { setProblem } from './status.js';
import { token } from './token.js';

export function isAborted(error) {
  return error?.name === 'AbortError';
}

// A panel's requests, each superseding the one before: next() aborts the
// request on its way, if any, and gives the signal of the next one.
export function superseding() {
  let controller = null;
  return {
    next() {
      controller?.abort();
      controller = new AbortController();
      return controller.signal;
    },
    abort() {
      controller?.abort();
      controller = null;
    },
  };
}

async function request(address, signal) {
  if (!token) {
    setProblem('noToken', true);
    throw new Error('No token');
  }
  let response;
  try {
    response = await fetch(address, { cache: 'no-store', headers: { 'X-Citsconv-Token': token }, signal });
  } catch (error) {
    if (isAborted(error)) {
      throw error;
    }
    setProblem('serverGone', true);
    throw new Error('The viewer does not answer');
  }
  setProblem('serverGone', false);
  // Only the token makes the server refuse an address of its own page:
  // the Host was taken already when the page itself came.
  setProblem('tokenRefused', response.status === 403);
  if (!response.ok) {
    throw new Error((await response.text()).trim() || response.statusText);
  }
  return response;
}

export async function fetchDataSet() {
  return (await request('/api/dataset')).json();
}

// The blocks of images being made: { passes: [{ kind, window, first, last,
// done (0 to 1), ahead }] }.
export async function fetchProgress() {
  return (await request('/api/progress')).json();
}

// The bias and the scan size sent with an address: { bias, scanSize },
// each a text "FIRST,LAST" (volts) or "WIDTH,HEIGHT" (nm), '' for none
// (which the server takes over its own), or null to leave the server's.
function withCalibration(address, { bias = null, scanSize = null } = {}) {
  const part = (name, text) =>
    text === null || text === undefined ? '' : `&${name}=${text.split(',').map(encodeURIComponent).join(',')}`;
  return `${address}${part('bias', bias)}${part('scan_size', scanSize)}`;
}

// What the image panel shows, as a request: { kind: 'image', k, minus }
// (minus null for image k itself) or { kind: 'slope' | 'mean', k, window }
// (a slope with its bias, or null). The address of its samples, or of its
// TIFF file, which carries the `calibration` ({ bias, scanSize }) given.
export function viewAddress(view, tiff = false, calibration = null) {
  const sent = tiff && calibration ? calibration : { bias: view.bias };
  if (view.kind === 'image') {
    const path = tiff ? '/api/image.tif' : '/api/image';
    return withCalibration(view.minus === null ? `${path}?k=${view.k}` : `${path}?k=${view.k}&minus=${view.minus}`, sent);
  }
  const path = tiff ? '/api/map.tif' : '/api/map';
  // A peak or a gap map is made over many images, not for image k.
  if (view.kind === 'peak') {
    return withCalibration(`${path}?kind=peak&first=${view.first}&last=${view.last}&window=${view.window}`, sent);
  }
  if (view.kind === 'gap') {
    return withCalibration(`${path}?kind=gap&centre=${view.centre}&range=${view.range}&window=${view.window}`, sent);
  }
  return withCalibration(`${path}?k=${view.k}&kind=${view.kind}&window=${view.window}`, sent);
}

// The values of the view as numbers, NaN where the spectroscopy file does
// not hold them; `whole` when they are whole samples (images and their
// differences), not the floating-point values of a map.
export async function fetchView(view, signal) {
  const response = await request(viewAddress(view), signal);
  const buffer = await response.arrayBuffer();
  if (view.kind !== 'image') {
    // Maps come least significant byte first, as every computer that runs a browser stores them.
    return { values: new Float32Array(buffer), whole: false };
  }
  const bytes = new DataView(buffer);
  const count = bytes.byteLength / 2;
  // Only the first pixels are measured; the samples after them are no values.
  const measured = Number(response.headers.get('X-Measured-Pixels') ?? count);
  const values = new Float64Array(count);
  for (let i = 0; i < count; i++) {
    if (i >= measured) {
      values[i] = NaN;
    } else {
      values[i] = view.minus === null ? bytes.getUint16(2 * i) : bytes.getInt16(2 * i);
    }
  }
  return { values, whole: true };
}

// The transform's options as the interface takes them, those that differ
// from its defaults: options { apodise, symmetry, mirror }. Rotations are
// made in 1/nm where there is a scan size, so a symmetry goes with the
// page's (scanSize, as for withCalibration).
function transformPart({ apodise, symmetry, mirror }, scanSize) {
  const part = `${apodise === 'hann' ? '&apodise=hann' : ''}${symmetry > 1 ? `&symmetry=${symmetry}` : ''}`
    + `${mirror ? '&mirror=x' : ''}`;
  return { part, scanSize: symmetry > 1 || mirror ? scanSize : null };
}

// The magnitude of the 2-D Fourier transform of the view, rows × columns,
// the zero frequency at column ⌊columns/2⌋, line ⌊rows/2⌋; windowed and
// symmetrised as the options say.
export function fourierAddress(view, options = { apodise: 'none', symmetry: 1, mirror: false }, scanSize = null) {
  const { part, scanSize: size } = transformPart(options, scanSize);
  if (view.kind === 'image') {
    const address = view.minus === null ? `/api/fourier?k=${view.k}` : `/api/fourier?k=${view.k}&minus=${view.minus}`;
    return withCalibration(`${address}${part}`, { scanSize: size });
  }
  return withCalibration(`/api/fourier?k=${view.k}&kind=${view.kind}&window=${view.window}${part}`,
    { bias: view.bias, scanSize: size });
}

export async function fetchFourier(address, signal) {
  return new Float32Array(await (await request(address, signal)).arrayBuffer());
}

// The dispersion cut along a line on the Fourier view, line { i0, j0, i1,
// j1 } (its ends' columns and rows there): the magnitudes at its points in
// every image's Fourier view of the cut's kind, cut { kind: 'value' [,
// minus] | 'conductance' | 'mean', window | 'slope', window, bias }, with
// the transform's options. The TIFF file carries the `calibration` given.
export function qCutAddress(line, cut, options, scanSize, tiff = false, calibration = null) {
  const path = tiff ? '/api/qcut.tif' : '/api/qcut';
  let address = `${path}?i0=${line.i0}&j0=${line.j0}&i1=${line.i1}&j1=${line.j1}&kind=${cut.kind}`;
  if (cut.window !== undefined) {
    address += `&window=${cut.window}`;
  }
  if (cut.minus !== undefined) {
    address += `&minus=${cut.minus}`;
  }
  const { part, scanSize: size } = transformPart(options, scanSize);
  const sent = tiff && calibration ? calibration : { bias: cut.bias, scanSize: size };
  return withCalibration(`${address}${part}`, sent);
}

// { points, images, values }: every point's magnitude in every image,
// point after point.
export async function fetchQCut(address, signal) {
  const response = await request(address, signal);
  const values = new Float32Array(await response.arrayBuffer());
  const points = Number(response.headers.get('X-Points'));
  return { points, images: points > 0 ? values.length / points : 0, values };
}

// A line cut: line { x0, y0, x1, y1 } (pixels), cut { kind: 'value' },
// { kind: 'mean', window } or { kind: 'slope', window, bias }. The TIFF
// file carries the `calibration` ({ bias, scanSize }) given.
export function lineCutAddress(line, cut, tiff = false, calibration = null) {
  const path = tiff ? '/api/linecut.tif' : '/api/linecut';
  const address = `${path}?x0=${line.x0}&y0=${line.y0}&x1=${line.x1}&y1=${line.y1}`;
  const sent = tiff && calibration ? calibration : { bias: cut.bias };
  return withCalibration(cut.kind === 'value' ? address : `${address}&kind=${cut.kind}&window=${cut.window}`, sent);
}

// { points, images, values }: every point's value in every CITS image,
// point after point, NaN where not measured.
export async function fetchLineCut(line, cut, signal) {
  const response = await request(lineCutAddress(line, cut), signal);
  const values = new Float32Array(await response.arrayBuffer());
  const points = Number(response.headers.get('X-Points'));
  return { points, images: points > 0 ? values.length / points : 0, values };
}

// area: { x, y, width, height }; bias: { first, last } in volts, or null
// for none (sent as `noBias`: '' over a server's bias, else null); scanSize
// (for the file the page saves): "WIDTH,HEIGHT" in nm, '' for none, or null.
export function spectrumAddress(area, window, bias, scanSize = null, noBias = null) {
  let address = `/api/spectrum?x=${area.x}&y=${area.y}`;
  if (area.width !== 1 || area.height !== 1) {
    address += `&width=${area.width}&height=${area.height}`;
  }
  address += `&window=${window}`;
  return withCalibration(address, { bias: bias ? `${bias.first},${bias.last}` : noBias, scanSize });
}

// The spectrum's CSV file as a table: { names (the columns), rows (of
// texts, as the server wrote them) }.
export async function fetchSpectrumTable(area, window, bias, signal) {
  const text = await (await request(spectrumAddress(area, window, bias), signal)).text();
  const [header, ...lines] = text.trim().split('\n');
  return { names: header.split(','), rows: lines.map((line) => line.split(',')) };
}

// The spectrum's value and slope (per image step) for every CITS image,
// null where there is none. The columns are found by their names, since a
// bias (the page's or the server's) adds columns.
export async function fetchSpectrum(area, window, bias, signal) {
  const { names, rows } = await fetchSpectrumTable(area, window, bias, signal);
  const valueColumn = names.indexOf('value');
  const slopeColumn = names.indexOf('slope');
  const number = (field) => (field === undefined || field === '' ? null : Number(field));
  return {
    values: rows.map((fields) => number(fields[valueColumn])),
    slopes: rows.map((fields) => number(fields[slopeColumn])),
  };
}

// The file name in a Content-Disposition field, or null.
export function fileNameOf(disposition) {
  if (!disposition) {
    return null;
  }
  const encoded = /filename\*\s*=\s*[^']*'[^']*'([^;]+)/i.exec(disposition);
  if (encoded) {
    try {
      return decodeURIComponent(encoded[1].trim());
    } catch {
      // A name not encoded as it says: the plain one below, if any.
    }
  }
  const quoted = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(disposition);
  if (quoted) {
    return quoted[1].replace(/\\(.)/g, '$1');
  }
  const plain = /filename\s*=\s*([^;\s]+)/i.exec(disposition);
  return plain ? plain[1] : null;
}

// Saves data made or fetched by the page as a file through the browser.
export function saveBlob(blob, name) {
  const address = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = address;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  // The browser has taken the file once the click is handled.
  setTimeout(() => URL.revokeObjectURL(address), 60000);
}

// Downloads an interface address as a file: fetched with the token, saved
// under the name the server gives (`name` where it gives none).
export async function download(address, name) {
  const response = await request(address);
  const blob = await response.blob();
  saveBlob(blob, fileNameOf(response.headers.get('Content-Disposition')) ?? name ?? 'citsconv-view');
}
