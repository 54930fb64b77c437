// node browser/dev.mjs [PATH]: the built page in a visible Chromium window, backed by this
// tree's tavik-qc-cli. Every open dialog answers with PATH (or nothing), so "Choose file…"
// checks PATH and "Open folder…" runs a batch over it.
import { launch, openPage } from "./harness.mjs";

const path = process.argv[2] ?? null;
const browser = await launch({ headless: false });
const host = await openPage(browser, {
  backend: "real",
  viewport: null,
  rules: { "plugin:dialog|open": { resolve: path } },
});
host.page.on("close", async () => {
  await host.close().catch(() => {});
  await browser.close();
  process.exit(0);
});
console.log("Page open; close the window to stop.");
