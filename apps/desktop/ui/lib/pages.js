// The settings column's stack of pages: root at the bottom, the page shown on top.
export function createPageStack(pages, root = "root") {
  const known = new Set(pages);
  let stack = [root];
  let lastLeft = null;
  return {
    top: () => stack[stack.length - 1],
    stack: () => [...stack],
    lastLeft: () => lastLeft,
    // Shows a page: nothing when it is unknown or shown already; a page already in the stack
    // cuts the stack back to just below it first, so going there and back never loops.
    go(page) {
      if (!known.has(page) || page === this.top()) return false;
      const at = stack.indexOf(page);
      if (at === 0) {
        stack = [root];
        return true;
      }
      if (at > 0) stack = stack.slice(0, at);
      stack.push(page);
      return true;
    },
    // Pops the top page (never root) and remembers it.
    back() {
      if (stack.length <= 1) return false;
      lastLeft = stack.pop();
      return true;
    },
  };
}
