// What the user must know: the status line in the header says what went
// wrong last; the problem box under it says, in words, why the page cannot
// (fully) work and what to do, one line per problem, until it is over.
export function setStatus(text) {
  document.getElementById('status').textContent = text;
}

export const problemTexts = {
  noToken: 'This page has no token: open the address that citsconv-view printed, with its token.',
  tokenRefused: "This page's token is not (any more) the viewer's: the viewer was started again with a new one. "
    + 'Open the address it printed.',
  serverGone: 'The viewer is not running: start citsconv-view again and open the address it prints.',
  storageBlocked: 'This browser does not let the page use its session storage, where the page keeps its token '
    + 'for reloads: the page works until it is reloaded; then open the address citsconv-view printed again.',
};

// The problems now, by name (a key of problemTexts).
const problems = new Set();

export function setProblem(name, present) {
  if (present === problems.has(name)) {
    return;
  }
  if (present) {
    problems.add(name);
  } else {
    problems.delete(name);
  }
  const box = document.getElementById('problem');
  box.replaceChildren(...Object.keys(problemTexts).filter((key) => problems.has(key)).map((key) => {
    const line = document.createElement('p');
    line.textContent = problemTexts[key];
    return line;
  }));
  box.hidden = problems.size === 0;
}
