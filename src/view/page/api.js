// Talking to the server: the page's requests carry the cookie that the
// page's own address set, so no token appears here.

async function checked(response) {
  if (!response.ok) {
    throw new Error((await response.text()).trim() || response.statusText);
  }
  return response;
}

export async function fetchDataSet() {
  return (await checked(await fetch('/api/dataset', { cache: 'no-store' }))).json();
}

// The address of CITS image k, or of k minus `minus` when that is a number.
export function imageAddress(k, minus, tiff = false) {
  const path = tiff ? '/api/image.tif' : '/api/image';
  return minus === null ? `${path}?k=${k}` : `${path}?k=${k}&minus=${minus}`;
}

// The image's samples as numbers (signed for a difference) and how many
// pixels, from the first, the spectroscopy file holds.
export async function fetchImage(k, minus) {
  const response = await checked(await fetch(imageAddress(k, minus), { cache: 'no-store' }));
  const bytes = new DataView(await response.arrayBuffer());
  const count = bytes.byteLength / 2;
  const values = new Int32Array(count);
  for (let i = 0; i < count; i++) {
    values[i] = minus === null ? bytes.getUint16(2 * i) : bytes.getInt16(2 * i);
  }
  const measured = Number(response.headers.get('X-Measured-Pixels') ?? count);
  return { values, measured };
}

export function spectrumAddress(area) {
  const base = `/api/spectrum?x=${area.x}&y=${area.y}`;
  return area.width === 1 && area.height === 1 ? base : `${base}&width=${area.width}&height=${area.height}`;
}

// One value per CITS image, null where the file holds none.
export async function fetchSpectrum(area) {
  const text = await (await checked(await fetch(spectrumAddress(area), { cache: 'no-store' }))).text();
  return text.trim().split('\n').slice(1).map((line) => {
    const value = line.split(',')[1];
    return value === '' ? null : Number(value);
  });
}
