import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage } from "./harness.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser?.close());

test("the built page loads under its Content-Security-Policy without script errors", async () => {
  const host = await openPage(browser);
  try {
    await host.page.getByRole("button", { name: "Go to start" }).waitFor();
    assert.equal(await host.page.title(), "TAVIK QC");
    const csp = await host.page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content");
    assert.match(csp, /script-src 'self'/);
    assert.doesNotMatch(csp, /unsafe/);
    assert.deepEqual(host.errors, []);
  } finally {
    await host.close();
  }
});
