// node browser/run.mjs [node --test options] [files or folders]: the browser suites over one
// headless Chromium for the whole run. The test runner starts every suite file in a process
// of its own; each connects to this browser instead of starting one (see launch in
// harness.mjs) and opens its pages in it.
import { spawn } from "node:child_process";
import { chromium } from "playwright-core";
import { LAUNCH_OPTIONS } from "./harness.mjs";

const server = await chromium.launchServer({ ...LAUNCH_OPTIONS, headless: true });
let code;
try {
  const run = spawn(process.execPath, ["--test", ...process.argv.slice(2)], {
    stdio: "inherit",
    env: { ...process.env, TAVIK_BROWSER_WS: server.wsEndpoint() },
  });
  code = await new Promise((done) => {
    run.on("exit", (status, signal) => done(status ?? (signal ? 1 : 0)));
    run.on("error", (e) => (console.error(e), done(1)));
  });
} finally {
  await server.close();
}
process.exit(code);
