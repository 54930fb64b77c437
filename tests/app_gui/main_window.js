// Run in the main window's page by the test build of tavik-qc (MASTER is defined before
// this text). It talks to the host through the real bridge, collects what it sees and
// hands the report back with __test:finish.
(async () => {
  const report = {};
  const waiters = new Map();
  const events = [];
  let n = 0;
  // The page installs its end of the bridge when its module runs, which can come after the
  // load event that started this script; wrapped before that, the page's would replace the
  // wrapper and this script's answers would be lost.
  for (const start = Date.now(); !window.__tavik && Date.now() - start < 30000; ) {
    await new Promise((r) => setTimeout(r, 20));
  }
  const page = window.__tavik || { settle() {}, emit() {} };
  // Answers to this script's ids stay here; everything else still reaches the page.
  window.__tavik = {
    settle(id, ok, value) {
      const w = typeof id === 'string' && waiters.get(id);
      if (w) {
        waiters.delete(id);
        w({ ok, value: JSON.parse(value) });
        return;
      }
      return page.settle(id, ok, value);
    },
    emit(name, payload) {
      events.push([name, JSON.parse(payload)]);
      return page.emit(name, payload);
    },
  };
  const send = (cmd, args) =>
    new Promise((resolve) => {
      const id = `gui-test-${++n}`;
      waiters.set(id, resolve);
      window.tavik.postMessage(JSON.stringify({ id, cmd, args }));
    });
  // Each call is announced on the window's standard error first, so that a run that never
  // finishes shows which answer it was waiting for.
  const call = async (cmd, args = {}) => {
    await send('__test:step', { name: cmd });
    return send(cmd, args);
  };
  const step = (name) => send('__test:step', { name });
  const until = async (probe, ms) => {
    const start = Date.now();
    while (Date.now() - start < ms) {
      const v = await probe();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;
  };
  try {
    report.window = (await call('__test:window')).value;
    // Dragged down to nothing, the window keeps the page's minimum below its menu bar.
    await call('__test:resize', { width: 300, height: 200 });
    await step('wait for the smallest size');
    await until(() => window.innerWidth < 880, 3000);
    await new Promise((r) => setTimeout(r, 300));
    report.smallestPage = [window.innerWidth, window.innerHeight];
    report.origin = location.origin;
    report.secure = window.isSecureContext;
    // The style sheet is taken, not just fetched.
    report.styleRules = [...document.styleSheets].reduce((n, sheet) => n + sheet.cssRules.length, 0);
    report.specs = await call('list_specs');
    report.appName = await call('plugin:app|name');
    report.appVersion = await call('plugin:app|version');
    report.notGranted = await call('plugin:window|close');
    report.unknown = await call('no_such_command');
    // Messages the page never sends still get their one answer, read as --stdio reads them.
    const raw = (id, text) =>
      new Promise((resolve) => {
        waiters.set(id, resolve);
        window.tavik.postMessage(text);
      });
    report.cmdNotText = await raw('gui-raw-1', '{"id":"gui-raw-1","cmd":5}');
    report.twiceInArgs = await raw(
      'gui-raw-2',
      '{"id":"gui-raw-2","cmd":"path_is_dir","args":{"path":"/nonexistent","path":"/"}}',
    );
    // Nested far deeper than any request: refused by its depth, the id still read.
    report.deep = await raw(
      'gui-raw-3',
      '{"id":"gui-raw-3","cmd":"path_is_dir","args":{"path":' + '['.repeat(60000) + ']'.repeat(60000) + '}}',
    );
    report.unknownKey = await call('path_is_dir', { path: '/', pth: '/' });
    report.openPath = await call('plugin:opener|open_path', { path: '/etc/passwd' });
    report.background = await call('background_get');
    report.bugReport = await call('bug_report_metadata');
    // The opener says whether a program took the address: the page's fallbacks depend on it.
    report.openMail = await call('plugin:opener|open_url', { url: 'mailto:qc@example.com?subject=x' });
    report.openWeb = await call('plugin:opener|open_url', { url: 'https://example.com/help' });
    const exported = await call('export_report', { path: MASTER, spec: 'apple-music' });
    report.exported = exported;
    report.openReport = exported.ok ? await call('plugin:opener|open_path', { path: exported.value }) : null;
    // A command that runs on a worker and is answered later, on the GUI thread.
    const checked = await call('check_file', { path: MASTER, spec: 'apple-music' });
    report.check = checked.ok ? checked.value.report.items.map((i) => i.name) : checked.value;

    report.menuBefore = (await call('__test:menu')).value;
    const labels = {
      settings: 'Réglages…', check_updates: 'Mises à jour…', file: 'Fichier', open_file: 'Ouvrir & vérifier…',
      open_folder: 'Ouvrir un dossier…', export_report: 'Exporter…', edit: '', view: 'Affichage',
      home: 'Accueil', toggle_theme: 'Thème', window: 'Fenêtre', help: 'Aide', manual: 'Manuel',
      tutorial: 'Tutoriel', report_problem: 'Signaler…', lang: 'fr',
    };
    report.applyMenu = await call('apply_menu', { labels, lang: 'fr' });
    report.applyBad = await call('apply_menu', { labels: ['only one'] });
    report.menuAfter = (await call('__test:menu')).value;
    // The About box in the page's language: the program's picture, and room for its title.
    await call('__test:click', { id: 'about' });
    await until(async () => ((await call('__test:windows')).value || []).includes('about'), 5000);
    report.about = (await call('__test:window', { window: 'about' })).value;
    await call('__test:key', { window: 'about', key: 'Escape' });
    report.aboutClosed = !!(await until(async () => !((await call('__test:windows')).value || []).includes('about'), 5000));
    report.click = await call('__test:click', { id: 'export-report' });
    await step('wait for the menu event');
    report.menuEvent = await until(() => events.find((e) => e[0] === 'menu'), 5000);

    // Link interception: which clicks go to the system's handler.
    const links = [
      { href: 'https://example.com/blank', target: '_blank' },
      { href: 'https://example.com/plain' },
      { href: 'mailto:qc@example.com', mods: { ctrlKey: true } },
      { href: 'https://example.com/shift', mods: { shiftKey: true } },
      { href: 'https://example.com/alt', target: '_blank', mods: { altKey: true } },
      { href: 'https://example.com/meta', target: '_blank', mods: { metaKey: true } },
      { href: 'tel:+100', target: '_blank' },
      { href: 'ftp://example.com/ftp', target: '_blank' },
      { href: 'https://example.com/middle', target: '_blank', button: 1 },
      { href: 'https://example.com/cancelled', target: '_blank', cancelled: true },
    ];
    // Whatever the interception leaves alone must not leave the page during the test.
    const keep = (e) => e.preventDefault();
    window.addEventListener('click', keep, false);
    for (const l of links) {
      const a = document.createElement('a');
      a.href = l.href;
      if (l.target) a.target = l.target;
      const span = document.createElement('span');
      span.textContent = 'link';
      a.append(span);
      if (l.cancelled) a.addEventListener('click', (e) => e.preventDefault());
      document.body.append(a);
      span.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: l.button || 0, ...(l.mods || {}) }));
      a.remove();
    }
    window.removeEventListener('click', keep, false);
    await new Promise((r) => setTimeout(r, 300));
    report.opened = (await call('__test:opened')).value;

    report.manual1 = await call('open_manual', { lang: 'ja' });
    report.manual2 = await call('open_manual', { lang: 'de' });
    report.windows = (await call('__test:windows')).value;
    // Ctrl+W closes the manual window, which has no menu of its own.
    await call('__test:key', { window: 'manual', key: 'w', ctrl: true });
    await step('wait for the manual to close');
    for (let i = 0; i < 40 && (await send('__test:windows')).value.includes('manual'); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    report.windowsAfterCtrlW = (await call('__test:windows')).value;
    // So does Escape, as a reading window closes.
    await call('open_manual', { lang: 'en' });
    await call('__test:key', { window: 'manual', key: 'Escape', ctrl: false });
    await step('wait for the manual to close on Escape');
    for (let i = 0; i < 40 && (await send('__test:windows')).value.includes('manual'); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    report.windowsAfterEscape = (await call('__test:windows')).value;

    report.storedBefore = localStorage.getItem('tavik-gui-test');
    localStorage.setItem('tavik-gui-test', 'kept');

    // The QC tab offers "Choose file…" on its drop zone; a page without it cannot show a card.
    await step('wait for the QC tab');
    report.qcTab = !!(await until(() => document.body.innerText.includes('Choose file'), 5000));
    await call('__test:drag', { uris: 'file://' + encodeURI(MASTER) + '\r\n' });
    report.dragEvents = events.filter((e) => e[0].startsWith('drag-')).map((e) => e[0]);
    report.dropped = (events.find((e) => e[0] === 'drag-drop') || [null, null])[1];
    // The result card names the check rows.
    await step('wait for the result card');
    report.card = report.qcTab && !!(await until(() => document.body.innerText.includes('Channel count'), 60000));
    // A name that is not valid UTF-8: the page sees U+FFFD, the check gets the real file.
    if (typeof BAD_URI === 'string') {
      const before = events.length;
      await call('__test:drag', { uris: BAD_URI + '\r\n' });
      const drop = events.slice(before).find((e) => e[0] === 'drag-drop');
      report.badDropped = drop ? drop[1].paths[0] : null;
      const checked = await call('check_file', { path: report.badDropped, spec: 'apple-music' });
      report.badCheck = checked.ok ? checked.value.report.items.map((i) => i.name) : checked.value;
    }
    if (typeof KEEP_OPEN_MS === 'number') await new Promise((r) => setTimeout(r, KEEP_OPEN_MS));
  } catch (e) {
    report.error = String((e && e.stack) || e);
  }
  await call('__test:finish', { report });
})();
