// The viewer's token: the page is opened at the address citsconv-view
// printed, with ?token=…; the page takes it from there, keeps it in the
// tab's session storage (one per tab and port) so that a reload finds it,
// and takes it out of the address, where the history, bookmarks and
// shared screens would show it.

const storageKey = 'citsconv-view token';

// The query without its token=… part, every other part (bias=…) as it was.
function withoutToken(search) {
  const parts = search.replace(/^\?/, '').split('&').filter((part) => part !== '' && !part.startsWith('token='));
  return parts.length === 0 ? '' : `?${parts.join('&')}`;
}

function tokenInAddress(search) {
  for (const part of search.replace(/^\?/, '').split('&')) {
    if (part.startsWith('token=')) {
      return decodeURIComponent(part.slice(6));
    }
  }
  return null;
}

// { token (null when there is none), storageBlocked }: read once, as the
// page loads.
function takeToken() {
  const inAddress = tokenInAddress(window.location.search);
  let stored = null;
  let storageBlocked = false;
  try {
    if (inAddress) {
      window.sessionStorage.setItem(storageKey, inAddress);
    }
    stored = window.sessionStorage.getItem(storageKey);
  } catch {
    // Storage turned off for this site: the page works with the token it
    // was opened with, until a reload.
    storageBlocked = true;
  }
  if (inAddress !== null) {
    const { pathname, search, hash } = window.location;
    window.history.replaceState(window.history.state, '', `${pathname}${withoutToken(search)}${hash}`);
  }
  return { token: inAddress || stored || null, storageBlocked };
}

export const { token, storageBlocked } = takeToken();
