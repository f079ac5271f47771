// Status refreshes that may overlap when the native side answers slowly: every answer still does
// its bookkeeping, but only an answer newer than the one on screen is painted, so a slow older
// answer never paints over a newer one.

// - fetch(): a promise of the answer (it should not reject; a rejection counts as null);
// - paint(answer): shows an answer; runs only for the newest answer so far;
// - settle(answer, { stale }): runs for every answer, newest or not, before any paint (the work
//   that must happen whatever the order: telling the camera name, ending installing).
export function createStatusRefresh({ fetch, paint, settle = () => {} }) {
  let started = 0; // the number of the last refresh begun
  let shown = 0; // the number of the refresh (or change) now on screen

  return {
    // Starts a refresh; resolves once its answer has been settled and, when newest, painted.
    async refresh() {
      const ticket = ++started;
      let answer = null;
      try {
        answer = await fetch();
      } catch {
        answer = null;
      }
      const stale = ticket <= shown;
      settle(answer, { stale });
      if (stale) return false;
      shown = ticket;
      paint(answer);
      return true;
    },
    // Something newer than every refresh in flight is on screen now (a switch the user moved):
    // the answers of those refreshes no longer paint.
    supersede() {
      shown = started;
    },
  };
}
