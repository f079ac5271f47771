// One person-mask request at a time under a deadline, with a growing pause after failures. A
// request whose run was cancelled or superseded gives nothing when it ends.
export const DEFAULT_TIMEOUT_MS = 1800;
const FIRST_BACKOFF_MS = 250;
const LONGEST_BACKOFF_MS = 8000;
export const TIMED_OUT = "Person mask provider timed out";

function clock() {
  return globalThis.performance.now();
}

export class ProviderControl {
  // `now`, `setTimer` and `clearTimer` stand in for the page's clock and timers in tests.
  constructor({ timeoutMs = DEFAULT_TIMEOUT_MS, now = clock, setTimer, clearTimer } = {}) {
    this.timeoutMs = timeoutMs;
    this.now = now;
    this.setTimer = setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = clearTimer ?? ((handle) => clearTimeout(handle));
    this.busy = false;
    this.failures = 0;
    this.retryAt = 0;
    this.token = 0;
  }

  get ready() {
    return !this.busy && this.now() >= this.retryAt;
  }

  // Runs `work` (a function answering a promise) unless not ready; `abort` is called first when
  // the deadline passes. Answers the work's result, or nothing when not ready or superseded.
  async run(work, abort) {
    if (!this.ready) return undefined;
    this.busy = true;
    const token = ++this.token;
    let timer = null;
    const deadline = new Promise((_, reject) => {
      timer = this.setTimer(() => {
        try {
          abort?.();
        } finally {
          reject(new Error(TIMED_OUT));
        }
      }, this.timeoutMs);
    });
    // Started from a resolved promise, so that a throw while preparing fails this run.
    const running = Promise.resolve().then(work);
    running.catch(() => {}); // a late failure after the deadline is nobody's
    try {
      const result = await Promise.race([running, deadline]);
      if (token !== this.token) return undefined;
      this.failures = 0;
      this.retryAt = 0;
      return result;
    } catch (error) {
      if (token !== this.token) return undefined;
      this.failures += 1;
      this.retryAt =
        this.now() + Math.min(LONGEST_BACKOFF_MS, FIRST_BACKOFF_MS * 2 ** (this.failures - 1));
      throw error;
    } finally {
      this.clearTimer(timer);
      if (token === this.token) this.busy = false;
    }
  }

  // Whatever runs now gives nothing when it ends; the control is free at once.
  cancel() {
    this.token += 1;
    this.busy = false;
  }
}
