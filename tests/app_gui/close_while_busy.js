// A start that closes while a folder batch is still running on the workers (FOLDER is
// defined before this text): their progress and answer keep coming while the program
// ends, and must not reach a toolkit that is already gone.
(async () => {
  for (const start = Date.now(); !window.__tavik && Date.now() - start < 30000; ) {
    await new Promise((r) => setTimeout(r, 20));
  }
  const page = window.__tavik;
  let progress = 0;
  window.__tavik = {
    settle: (id, ok, value) => page.settle(id, ok, value),
    emit(name, payload) {
      if (name === 'batch-progress') progress++;
      return page.emit(name, payload);
    },
  };
  window.tavik.postMessage(JSON.stringify({ id: 'batch', cmd: 'batch_dir', args: { dir: FOLDER, spec: 'apple-music' } }));
  for (const start = Date.now(); progress < 2 && Date.now() - start < 30000; ) {
    await new Promise((r) => setTimeout(r, 5));
  }
  window.tavik.postMessage(JSON.stringify({ id: null, cmd: '__test:finish', args: { report: { progress } } }));
})();
