import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, SPECS } from "./harness.mjs";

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

test("a page given to the next test keeps nothing of the last one", async () => {
  const first = await openPage(browser, { storage: { "tavik-qc-lang": "de" }, rules: { list_specs: { resolve: [] } } });
  await first.page.evaluate(() => localStorage.setItem("left-behind", "1"));
  first.page.on("dialog", () => {});
  await first.page.emulateMedia({ reducedMotion: "reduce" });
  await first.close();

  const second = await openPage(browser, { viewport: { width: 720, height: 560 }, colorScheme: "dark" });
  try {
    const page = second.page;
    assert.equal(page, first.page, "the page was reused");
    assert.deepEqual(
      await page.evaluate(() => ({
        stored: Object.keys(localStorage).sort(),
        lang: document.documentElement.lang,
        dark: matchMedia("(prefers-color-scheme: dark)").matches,
        reduced: matchMedia("(prefers-reduced-motion: reduce)").matches,
        width: innerWidth,
        specRule: JSON.stringify(window.__fake.rules.list_specs),
      })),
      {
        stored: ["tavik-qc-tour"],
        lang: "en",
        dark: true,
        reduced: false,
        width: 720,
        specRule: JSON.stringify({ resolve: SPECS }),
      },
    );
    assert.equal(page.listenerCount("dialog"), 0);
    assert.deepEqual(second.errors, []);
  } finally {
    await second.close();
  }
});
