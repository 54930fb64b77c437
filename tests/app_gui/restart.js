// The second start of the window: what the first one stored is still there.
(async () => {
  const value = localStorage.getItem('tavik-gui-test');
  window.tavik.postMessage(JSON.stringify({ id: null, cmd: '__test:finish', args: { report: { stored: value } } }));
})();
