// Canvases for text and lines: as many canvas pixels as the screen shows
// of them, so that they stay sharp on any screen and at any zoom.

// Sizes the canvas for its width on the page and the given height (both in
// CSS pixels), and returns its context drawing in CSS pixels. A canvas
// standing in for it (see standIn) has a ratio of its own.
export function sharpContext(canvas, height) {
  const ratio = Number(canvas.dataset.ratio) || window.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width;
  canvas.style.height = `${height}px`;
  canvas.width = Math.max(Math.round(width * ratio), 1);
  canvas.height = Math.max(Math.round(height * ratio), 1);
  const context = canvas.getContext('2d');
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { context, width, height };
}

// Calls draw when the element's size changes (a new size of the window, a
// zoom, panels shown or hidden beside it), in the next frame: what draw
// sizes may change the element's own size, which is seen in the frame after.
export function whenResized(element, draw) {
  let waiting = false;
  new ResizeObserver(() => {
    if (waiting) {
      return;
    }
    waiting = true;
    requestAnimationFrame(() => {
      waiting = false;
      draw();
    });
  }).observe(element);
}

// A canvas, off the page, that stands in for one of the page's, so that the
// page's own drawing functions draw it again for a figure: as wide in CSS
// pixels as `width` (the page's canvas's width), with `ratio` canvas pixels
// to the CSS pixel; drawing into `context` where one is given (an SVG
// drawing's, see svg-context.js), else into itself.
export function standIn(width, ratio, context = null) {
  const canvas = document.createElement('canvas');
  Object.defineProperty(canvas, 'clientWidth', { value: width });
  canvas.dataset.ratio = String(ratio);
  if (context) {
    Object.defineProperty(canvas, 'getContext', { value: () => context });
  }
  return canvas;
}

// What each of the page's canvases was last drawn from, as its drawing
// function was given it (a plot, a colour bar), for a figure to draw it again.
const drawnFrom = new WeakMap();

export function remember(canvas, what) {
  drawnFrom.set(canvas, what);
}

export function remembered(canvas) {
  return drawnFrom.get(canvas) ?? null;
}
