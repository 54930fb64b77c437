import { render } from "solid-js/web";
import "./styles.css";
import "./screens.css";
import { shell } from "./shell";
import { backend } from "./backend";
import { createAppState } from "./frame/store";
import { App } from "./frame/App";

const host = backend(shell()); // defines window.__tavik before anything is sent
const app = createAppState(host, {
  systemLanguage: navigator.language,
  prefersDark: () => window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false,
});
app.initLanguage();

render(() => <App app={app} backend={host} />, document.getElementById("root")!);
