// A start that reports where its window lies and stays open for STAY_MS (defined before
// this text), so that another start can open beside it.
(async () => {
  for (const start = Date.now(); !window.__tavik && Date.now() - start < 30000; ) {
    await new Promise((r) => setTimeout(r, 20));
  }
  const page = window.__tavik;
  let answer;
  window.__tavik = {
    settle(id, ok, value) {
      if (id === 'where') return answer(JSON.parse(value));
      return page.settle(id, ok, value);
    },
    emit: (name, payload) => page.emit(name, payload),
  };
  const where = await new Promise((resolve) => {
    answer = resolve;
    window.tavik.postMessage(JSON.stringify({ id: 'where', cmd: '__test:window', args: {} }));
  });
  window.tavik.postMessage(JSON.stringify({ id: null, cmd: '__test:step', args: { name: 'placed' } }));
  await new Promise((r) => setTimeout(r, STAY_MS));
  window.tavik.postMessage(JSON.stringify({ id: null, cmd: '__test:finish', args: { report: { where } } }));
})();
