// The main window's page until its sections land: says whether the app is behind it.
import { hasBackend } from "./lib/bridge.js";

document.getElementById("backend").textContent = hasBackend()
  ? "Running inside the app."
  : "Not running inside the app.";
