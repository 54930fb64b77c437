// Put before a page script of the window's tests: the bridge to the test build's host
// ("__test:…" commands answered by id, each named on standard error first) and the moves
// the scripts share: waiting, the page's size without the menu bar, its language and theme,
// and pictures of it.
async function pageBridge(prefix) {
  const waiters = new Map();
  let n = 0;
  for (const start = Date.now(); !window.__tavik && Date.now() - start < 30000; ) {
    await new Promise((r) => setTimeout(r, 20));
  }
  const page = window.__tavik;
  window.__tavik = {
    settle(id, ok, value) {
      const w = typeof id === 'string' && waiters.get(id);
      if (!w) return page.settle(id, ok, value);
      waiters.delete(id);
      w({ ok, value: JSON.parse(value) });
    },
    emit: (name, payload) => page.emit(name, payload),
  };
  const send = (cmd, args) =>
    new Promise((resolve) => {
      const id = `${prefix}-${++n}`;
      waiters.set(id, resolve);
      window.tavik.postMessage(JSON.stringify({ id, cmd, args }));
    });
  const step = (name) => send('__test:step', { name });
  const call = async (cmd, args = {}) => {
    await step(cmd);
    return send(cmd, args);
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (probe, ms) => {
    for (const start = Date.now(); Date.now() - start < ms; await sleep(50)) {
      const v = probe();
      if (v) return v;
    }
    return null;
  };
  // Two frames: whatever a change of language or size set off has been laid out and drawn.
  const settled = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // The page, not the frame, at this size: the frame is grown by what its menu bar takes.
  async function sizePage(width, height) {
    let frame = [width, height];
    for (let i = 0; i < 4 && (window.innerWidth !== width || window.innerHeight !== height); i++) {
      await call('__test:resize', { width: frame[0], height: frame[1] });
      await until(() => window.innerWidth === width && window.innerHeight === height, 1500);
      frame = [frame[0] + width - window.innerWidth, frame[1] + height - window.innerHeight];
    }
    return [window.innerWidth, window.innerHeight];
  }
  async function choose(lang) {
    const select = document.querySelector('select.lang-select');
    select.value = lang;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settled();
  }
  async function theme(name) {
    if (document.documentElement.getAttribute('data-theme') !== name) await call('__test:click', { id: 'toggle-theme' });
    await until(() => document.documentElement.getAttribute('data-theme') === name, 3000);
    await settled();
  }
  // A picture of the main page (or of the named window's) in the folder SHOTS, listed in the report.
  async function shoot(report, name, window) {
    const path = `${SHOTS}/${name}.png`;
    const taken = await call('__test:snapshot', window ? { path, window } : { path });
    if (taken.ok) report.shots.push(path);
    else report.shotFailures.push(`${path}: ${JSON.stringify(taken.value)}`);
  }
  // The first start's tutorial passed over, as a user who knows the program would.
  async function skipTutorial() {
    const skip = await until(() => [...document.querySelectorAll('button')].find((b) => /Skip/.test(b.textContent)), 10000);
    if (skip) skip.click();
    await until(() => !document.querySelector('.tour-card'), 3000);
  }
  // A folder dropped as from the desktop: true once its rows are in and its run has ended.
  async function dropFolder(folder, rows, ms) {
    await call('__test:drag', { uris: 'file://' + encodeURI(folder) + '\r\n' });
    await step('wait for the folder');
    return !!(await until(() => document.querySelectorAll('.batch-row').length >= rows && !document.querySelector('.batch .run-status'), ms));
  }
  return { send, step, call, sleep, until, settled, sizePage, choose, theme, shoot, skipTutorial, dropFolder };
}
