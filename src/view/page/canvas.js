// Canvases for text and lines: as many canvas pixels as the screen shows
// of them, so that they stay sharp on any screen and at any zoom.

// Sizes the canvas for its width on the page and the given height (both in
// CSS pixels), and returns its context drawing in CSS pixels.
export function sharpContext(canvas, height) {
  const ratio = window.devicePixelRatio || 1;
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
