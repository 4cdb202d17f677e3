// The status line in the header: what went wrong last, or nothing.
export function setStatus(text) {
  document.getElementById('status').textContent = text;
}
