// Reading progress: a view that is not there in a moment (the first image
// of a large data set, a new block of images) waits for a pass over the
// spectroscopy file. While one has waited longer than a moment, the page
// asks the server how far its passes are, five times a second, and says so.
import { fetchProgress } from './api.js';

const moment = 300;
const interval = 200;

// Requests waiting longer than a moment now.
let slow = 0;
let polling = false;

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The pass to tell of: the one asked for rather than one made ahead.
function describe(passes) {
  const pass = passes.find((p) => !p.ahead) ?? passes[0];
  if (!pass || !Number.isFinite(pass.done)) {
    return { text: 'Reading the file…', title: '' };
  }
  // Kinds of passes this page does not know (the server's newer ones) by their names.
  const over = `over ±${pass.window} images for images`;
  const what = pass.kind.startsWith('image') ? 'images'
    : pass.kind.startsWith('difference') ? 'differences of images'
      : { slope: `slopes ${over}`, mean: `means ${over}`, peak: 'a peak map over images', gap: 'a gap map over images',
        qcut: 'a dispersion cut over images' }[pass.kind] ?? `${pass.kind} for images`;
  return {
    text: `Reading the file… ${Math.floor(100 * Math.max(0, Math.min(1, pass.done)))} %`,
    title: `Making ${what} ${pass.first}–${pass.last}`,
  };
}

function show(passes) {
  const element = document.getElementById('progress');
  if (passes === null) {
    element.hidden = true;
    return;
  }
  const { text, title } = describe(passes);
  element.textContent = text;
  element.title = title;
  element.hidden = false;
}

async function poll() {
  if (polling) {
    return;
  }
  polling = true;
  while (slow > 0) {
    let passes = [];
    try {
      ({ passes } = await fetchProgress());
    } catch {
      // The request waited for says what went wrong.
    }
    if (slow > 0) {
      show(passes);
    }
    await sleep(interval);
  }
  polling = false;
  show(null);
}

// The answer of the promise, told as reading while it takes longer than a moment.
export async function whileReading(promise) {
  let late = false;
  const timer = setTimeout(() => {
    late = true;
    slow += 1;
    poll();
  }, moment);
  try {
    return await promise;
  } finally {
    clearTimeout(timer);
    if (late) {
      slow -= 1;
      if (slow === 0) {
        show(null);
      }
    }
  }
}
