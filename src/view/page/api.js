// Talking to the server: the page's requests carry the cookie that the
// page's own address set, so no token appears here.

async function checked(response) {
  if (!response.ok) {
    throw new Error((await response.text()).trim() || response.statusText);
  }
  return response;
}

async function fetchChecked(address) {
  return checked(await fetch(address, { cache: 'no-store' }));
}

export async function fetchDataSet() {
  return (await fetchChecked('/api/dataset')).json();
}

// What the image panel shows, as a request: { kind: 'image', k, minus }
// (minus null for image k itself) or { kind: 'slope' | 'mean', k, window }.
// The address of its samples, or of its TIFF file.
export function viewAddress(request, tiff = false) {
  if (request.kind === 'image') {
    const path = tiff ? '/api/image.tif' : '/api/image';
    return request.minus === null ? `${path}?k=${request.k}` : `${path}?k=${request.k}&minus=${request.minus}`;
  }
  const path = tiff ? '/api/map.tif' : '/api/map';
  return `${path}?k=${request.k}&kind=${request.kind}&window=${request.window}`;
}

// The values of the view as numbers, NaN where the spectroscopy file does
// not hold them; `whole` when they are whole samples (images and their
// differences), not the floating-point values of a map.
export async function fetchView(request) {
  const response = await fetchChecked(viewAddress(request));
  const buffer = await response.arrayBuffer();
  if (request.kind !== 'image') {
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
      values[i] = request.minus === null ? bytes.getUint16(2 * i) : bytes.getInt16(2 * i);
    }
  }
  return { values, whole: true };
}

// area: { x, y, width, height }; bias: { first, last } in volts, or null.
export function spectrumAddress(area, window, bias) {
  let address = `/api/spectrum?x=${area.x}&y=${area.y}`;
  if (area.width !== 1 || area.height !== 1) {
    address += `&width=${area.width}&height=${area.height}`;
  }
  address += `&window=${window}`;
  if (bias) {
    address += `&bias=${bias.first},${bias.last}`;
  }
  return address;
}

// The spectrum's value and slope (per image step) for every CITS image,
// null where there is none. The columns are found by their names, since a
// bias (the page's or the server's) adds columns.
export async function fetchSpectrum(area, window, bias) {
  const text = await (await fetchChecked(spectrumAddress(area, window, bias))).text();
  const [header, ...lines] = text.trim().split('\n');
  const names = header.split(',');
  const valueColumn = names.indexOf('value');
  const slopeColumn = names.indexOf('slope');
  const number = (field) => (field === undefined || field === '' ? null : Number(field));
  const values = [];
  const slopes = [];
  for (const line of lines) {
    const fields = line.split(',');
    values.push(number(fields[valueColumn]));
    slopes.push(number(fields[slopeColumn]));
  }
  return { values, slopes };
}
