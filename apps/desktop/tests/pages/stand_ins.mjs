// Stand-ins for the page tests that drive a section's controller without a document.

// An element with the fields and calls the sections use; `fire(type)` runs its handler.
export function element() {
  const handlers = {};
  const classes = new Set();
  return {
    hidden: true,
    disabled: false,
    checked: false,
    textContent: "",
    classList: {
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
      contains: (name) => classes.has(name),
    },
    addEventListener: (type, handler) => (handlers[type] = handler),
    fire: (type) => handlers[type]?.(),
  };
}

// Lets the promises already settled run their handlers.
export const settle = () => new Promise((resolve) => setImmediate(resolve));
