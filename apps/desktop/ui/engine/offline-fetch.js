// The offline person worker's network guard: requests may go to the address it was loaded from
// (the same scheme and the same host with its port), nothing else. Schemes and hosts are
// compared rather than origins, so the application's custom-scheme origins keep working.
export const BLOCKED = "The offline person worker blocks external requests.";

function addressOf(input) {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input?.url ?? String(input);
}

export function offlineFetch(baseURL, fetchImpl = globalThis.fetch) {
  const base = new URL(baseURL);
  return function guardedFetch(input, init) {
    let target;
    try {
      target = new URL(addressOf(input), base);
    } catch {
      return Promise.reject(new TypeError(BLOCKED));
    }
    // URL.host carries the port unless it is the scheme's default; another local service on
    // another port of the loopback is another host here.
    if (target.protocol !== base.protocol || target.host !== base.host) {
      return Promise.reject(new TypeError(BLOCKED));
    }
    return fetchImpl.call(globalThis, input, init);
  };
}
