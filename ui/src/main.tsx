import { render } from "solid-js/web";
import "./styles.css";
import "./screens.css";
import { shell } from "./shell";
import { createFrame } from "./frame/createFrame";
import { App } from "./frame/App";

const frame = createFrame(shell(), {
  // shell() defines window.__tavik before anything is sent
  root: document.documentElement,
  systemLanguage: navigator.language,
  systemDark: window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false,
});
frame.appearance.loadLanguage();

render(() => <App frame={frame} />, document.getElementById("root")!);
