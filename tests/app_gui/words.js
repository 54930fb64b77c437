// Run in the main window's page by the test build of tavik-qc (FOLDER, MASTER, STEREO, SHOTS
// and LANGS are defined before this text): what the window's own engine makes of the page's
// words. A folder's rows at 720 px: each reason held to two lines, a cut one ending in "…"
// the page set (the engine draws none for a clamp). The Ship tab with names typed in
// Japanese: why beside each field, the Blocked card by the fields' labels. The tutorial
// replayed from the Ship tab: its card on the tab it points at. The Stereo tab in Japanese at
// 880 and 720 px: its labels translated and no katakana word of the platform table broken
// across lines; the manual window in Japanese likewise, and in Japanese and German at its own
// width and at 880 px nothing reaching past its page; opened from the Help menu while the main
// window is dark, the manual dark with its text at contrast, following the main window back to
// light and into German. The Stereo table at 880 and 720 px in English, German, French and
// Spanish: no Latin word broken inside; in those and Japanese, how it shares its width. The
// line under a Ship field, in Japanese and English, starting where its field starts. The Ship tab's cards as the window draws them, each the
// answer of the last action (the answers scripted here; the back end's own are held to the disk
// by the page's suites): a Verify refused and then passing, the file named on a refusal, a moved
// folder, a gone source, a stop; and the names card after a profile switch. With SHOTS a folder
// name, pictures of each in LANGS at 880×780 and 720×560, light and dark, are written there,
// and of the dark manual in English, German and Japanese.
(async () => {
  const report = { rows: {}, shots: [], shotFailures: [] };
  const { send, step, call, sleep, until, settled, sizePage: resize, choose, theme, shoot: picture, skipTutorial, dropFolder } = await pageBridge('words');
  const shoot = (name, window) => picture(report, name, window);
  const SIZES = [[880, 780], [720, 560]];
  const KATAKANA_RUN = /[\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff](?:\u2060?[\u30a1-\u30fa\u30fc-\u30ff\u31f0-\u31ff])+/g;
  const plain = (text) => text.replace(/\u2060/g, '');

  async function sizePage(width, height) {
    await resize(width, height);
    await settled();
  }
  /** Pictures of what `show` brings into view, in every language, size and theme. */
  async function shots(name, show) {
    if (!SHOTS) return;
    for (const [width, height] of SIZES) {
      await sizePage(width, height);
      for (const lang of LANGS) {
        await choose(lang);
        await show();
        for (const t of ['light', 'dark']) {
          await theme(t);
          await shoot(`${name}-${lang}-${t}-${width}x${height}`);
        }
      }
    }
    await theme('light');
    await choose('en');
  }
  const tab = async (id) => {
    document.getElementById(`tab-${id}`).click();
    await settled();
  };
  const scrollTo = async (selector) => {
    document.querySelector(selector)?.scrollIntoView({ block: 'start' });
    await settled();
  };
  const type = (input, text) => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  /** Latin words (two letters or more) that the layout set on more than one line, under `root`. */
  function brokenLatin(root) {
    const broken = [];
    for (const el of document.querySelectorAll(root)) {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const m of node.data.matchAll(/[A-Za-z\u00c0-\u024f]{2,}/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) broken.push(m[0]);
        }
      }
    }
    return broken;
  }
  /** How the Stereo table shares its width: the most lines a platform's name takes, the most
      lines of a note under an adjustment, how much wider the Reference column is than its
      widest number, and how far the table reaches past the card it sits in (px). */
  function platformColumns() {
    const table = document.querySelector('.stereo .platforms');
    const lines = (el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
    const most = (els) => Math.max(0, ...[...els].map(lines));
    const reference = table.querySelector('th:nth-child(2)');
    const style = getComputedStyle(reference);
    const numbers = [...table.querySelectorAll('tbody td:nth-child(2).num > .nowrap')].map((n) => n.getBoundingClientRect().width);
    const wrap = table.closest('.table-wrap');
    return {
      nameLines: most(table.querySelectorAll('tbody td:first-child .strong')),
      noteLines: most(table.querySelectorAll('tbody td:nth-child(3).num > .dim')),
      referenceSpare: Math.round(reference.getBoundingClientRect().width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - Math.max(...numbers)),
      past: wrap.scrollWidth - wrap.clientWidth,
    };
  }
  /** How far the line under each Ship field starts from its field, in px (0: where the field starts). */
  function hintOffsets() {
    return [...document.querySelectorAll('.ship .form-row + p.hint')].map((hint) => {
      const row = hint.previousElementSibling;
      const control = row.querySelector('input[type="text"], select, .value');
      return control ? [plain(row.querySelector('.label')?.textContent ?? ''), Math.round(hint.getBoundingClientRect().left - control.getBoundingClientRect().left)] : null;
    }).filter(Boolean);
  }
  /** Katakana words that the layout set on more than one line, under `root`. */
  function brokenKatakana(root) {
    const broken = [];
    for (const el of document.querySelectorAll(root)) {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const m of node.data.matchAll(KATAKANA_RUN)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) broken.push(plain(m[0]));
        }
      }
    }
    return broken;
  }

  try {
    await skipTutorial();
    await sizePage(880, 780);

    // ---- a folder's reasons at the narrowest window ----
    report.folderShown = await dropFolder(FOLDER, FOLDER_ROWS, 90000);
    await sizePage(720, 560);
    for (const lang of ['en', 'de', 'ja', 'ko']) {
      await choose(lang);
      await settled();
      report.rows[lang] = [...document.querySelectorAll('.batch-row td.detail')].map((td) => {
        const box = td.querySelector('.two-lines');
        return {
          text: plain(box.textContent),
          tip: td.title,
          overflows: box.scrollHeight > box.clientHeight + 1 || box.scrollWidth > box.clientWidth + 1,
          lines: Math.round(box.getBoundingClientRect().height / parseFloat(getComputedStyle(box).lineHeight)),
          numbersCut: [...td.parentElement.querySelectorAll('td.num')].filter((n) => n.scrollWidth > n.clientWidth).map((n) => n.textContent),
        };
      });
      report.headsCut = report.headsCut ?? {};
      report.headsCut[lang] = [...document.querySelectorAll('.batch-table th')].filter((th) => th.scrollWidth > th.clientWidth).map((th) => plain(th.textContent));
    }
    await choose('en');
    await shots('batch-reasons', async () => {});

    // ---- the Ship tab with names typed in Japanese ----
    await call('__test:drag', { uris: 'file://' + encodeURI(MASTER) + '\r\n' });
    await step('wait for the result');
    report.resultShown = !!(await until(() => document.querySelector('.result h1.file') && !document.querySelector('.card.measuring'), 90000));
    await sizePage(880, 780);
    await tab('ship');
    const profile = await until(() => document.querySelector('.ship select.profile option[value="distributor-generic"]') && document.querySelector('.ship select.profile'), 10000);
    profile.value = 'distributor-generic';
    profile.dispatchEvent(new Event('change', { bubbles: true }));
    await settled();
    const fields = [...document.querySelectorAll('.ship .form-row')].filter((r) => r.querySelector('input[type="text"]:not([readonly])'));
    const byLabel = (label) => fields.find((r) => r.querySelector('.label').textContent === label)?.querySelector('input');
    type(byLabel('Artist'), '山田バンド・ヴォーカル');
    type(byLabel('Product title'), '夜のドライブ');
    type(byLabel('Track title'), 'イントロ');
    await step('wait for the names');
    report.namesLost = !!(await until(() => document.querySelectorAll('.ship .name-lost').length === 3, 10000));
    document.querySelector('.ship .screen-card .footer .btn.primary').click();
    await step('wait for the plan');
    report.blocked = !!(await until(() => document.querySelector('.ship .blocked .block-line'), 60000));
    report.ship = {};
    for (const lang of LANGS) {
      await choose(lang);
      report.ship[lang] = {
        lost: [...document.querySelectorAll('.ship .name-lost')].map((p) => [plain(p.previousElementSibling.querySelector('.label').textContent), plain(p.textContent)]),
        blocked: [...document.querySelectorAll('.ship .blocked .block-line')].map((p) => plain(p.textContent)),
      };
    }
    await choose('en');
    report.hints = {};
    for (const [width, height] of SIZES) {
      await sizePage(width, height);
      for (const lang of ['ja', 'en', 'de']) {
        await choose(lang);
        report.hints[`${lang}-${width}`] = hintOffsets();
      }
    }
    await sizePage(880, 780);
    await choose('en');
    await shots('ship-names-lost', () => scrollTo('.ship [data-tour="ship-fields"]'));
    await shots('ship-blocked', () => scrollTo('.ship .blocked'));

    // ---- the Ship tab's cards, each the answer of the last action ----
    // The page's calls of these commands are answered here, in order (or held until released).
    const scripted = new Map();
    const heldCalls = new Map();
    const post = window.tavik.postMessage.bind(window.tavik);
    window.tavik.postMessage = (text) => {
      const m = JSON.parse(text);
      const list = scripted.get(m.cmd);
      if (!list || !list.length) return post(text);
      const a = list.shift();
      if (a === 'hold') heldCalls.set(m.cmd, m.id);
      else setTimeout(() => window.__tavik.settle(m.id, a.ok, JSON.stringify(a.value)), 0);
    };
    const answer = (cmd, ...answers) => scripted.set(cmd, [...(scripted.get(cmd) ?? []), ...answers]);
    const release = (cmd, a) => window.__tavik.settle(heldCalls.get(cmd), a.ok, JSON.stringify(a.value));
    const OUT = '/tmp/Deliveries';
    const ROOT = 'TheBand_NightDrive';
    const DEST = `${OUT}/${ROOT}/ADMBWF/01_Intro_ADMBWF.wav`;
    const SIDECAR = `${OUT}/${ROOT}__ship`;
    const RESULT = { manifest_path: `${SIDECAR}/manifest.json`, sha256sums_path: `${SIDECAR}/SHA256SUMS`, delivery_note_path: `${SIDECAR}/DELIVERY_NOTE.md`,
                     status: 'ready', manifest_status: 'complete', wrote: true, resumable: false, reason: null, reason_kind: null };
    const PLAN = { profile: 'distributor-generic', root: ROOT, entries: [{ role: 'admbwf', source: MASTER, dest: `${ROOT}/ADMBWF/01_Intro_ADMBWF.wav`, bytes: 23_100_000 }],
                   blocked: [], warnings: [], output: 'ready', overridable_by_allow_fail: false, resumable: false };
    report.cards = {};
    type(byLabel('Artist'), 'The Band');
    type(byLabel('Product title'), 'Night Drive');
    type(byLabel('Track title'), 'Intro');
    answer('plugin:dialog|open', { ok: true, value: OUT });
    document.querySelector('.ship [data-tour="ship-dest"] button').click();
    await until(() => document.querySelector('.ship [data-tour="ship-dest"] .value')?.textContent === 'Deliveries', 5000);
    answer('ship_plan', { ok: true, value: PLAN });
    document.querySelector('.ship .screen-card .footer .btn.primary').click();
    await until(() => document.querySelector('.ship .plan'), 5000);
    document.querySelector('.ship .actions-card .footer input[type="checkbox"]').click();
    await settled();
    const shipButton = () => document.querySelector('.ship .ship-button');
    const verifyButton = () => document.querySelector('.ship .done-card .footer .btn');
    answer('ship_execute', { ok: true, value: RESULT });
    shipButton().click();
    await until(() => document.querySelector('.ship .done-card') && verifyButton(), 5000);
    answer('ship_verify', { ok: false, value: { error: `MissingManifest: ${SIDECAR}/manifest.json: No such file or directory (os error 2)`, kind: 'manifest_missing' } });
    verifyButton().click();
    await until(() => document.querySelector('.ship .error-card'), 5000);
    await shots('card-verify-refused', () => scrollTo('.ship .done-card'));
    answer('ship_verify', { ok: true, value: { ok: true, matched: 1, changed: [], added: [], missing: [] } });
    verifyButton().click();
    await until(() => document.querySelector('.ship .verify.pass'), 5000);
    report.cards.afterRefusal = { errors: document.querySelectorAll('.ship .error-card').length, pass: plain(document.querySelector('.ship .verify.pass').textContent) };
    await shots('card-verify-passed-after-refusal', () => scrollTo('.ship .done-card'));
    // A delivery verified where it was copied to, one file of it recorded outside: the list names
    // that file, and the line under it says where the delivery was written, in the page's words.
    const FROM = `/Volumes/RAID/Deliveries/${ROOT}`;
    const ELSEWHERE = `/Volumes/Archive/${ROOT}/ADMBWF/01_Intro_ADMBWF.wav`;
    answer('ship_verify', { ok: true, value: { ok: false, matched: 3, changed: [], added: [], missing: [ELSEWHERE], outside: [ELSEWHERE], moved_from: FROM,
                                               note: `this delivery was moved or copied from ${FROM}; ${ELSEWHERE} was recorded outside this delivery's folder and was not read` } });
    verifyButton().click();
    await until(() => document.querySelector('.ship .verify.fail .verify-note'), 5000);
    report.cards.verifyMoved = {};
    for (const lang of ['en', 'de']) {
      await choose(lang);
      const note = document.querySelector('.ship .verify-note');
      report.cards.verifyMoved[lang] = { note: plain(note.textContent), lang: note.closest('[lang]')?.getAttribute('lang') ?? null, title: note.title,
                                         rows: [...document.querySelectorAll('.ship .verify-paths li .label')].map((l) => plain(l.textContent)) };
    }
    await choose('en');
    await shots('card-verify-moved', () => scrollTo('.ship .done-card .verify'));
    const refuse = async (name, value) => {
      answer('ship_execute', { ok: false, value });
      shipButton().click();
      await until(() => document.querySelector('.ship .error-card .subject'), 5000);
      report.cards[name] = plain(document.querySelector('.ship .error-card .subject').textContent);
      await shots(`card-${name}`, () => scrollTo('.ship .error-card'));
    };
    await refuse('notOurs', { error: `${DEST} was not written by this delivery; refusing to replace it`, kind: 'not_ours', path: DEST });
    // The back end's line is only the tooltip here: a refusal is held by its kind and file.
    await refuse('leftClaim', { error: `${SIDECAR}/manifest.json is an empty file`, kind: 'left_claim', path: `${SIDECAR}/manifest.json` });
    await refuse('sourceGone', { error: 'plan not shippable (1): source missing under profile distributor-generic', kind: 'source_missing', path: MASTER });
    answer('ship_execute', { ok: true, value: { ...RESULT, status: 'blocked', manifest_status: 'incomplete', manifest_path: '', sha256sums_path: '', delivery_note_path: '', wrote: false,
                                                 reason: `the output folder ${OUT} was moved or replaced while the delivery was written`, reason_kind: 'folder_moved', reason_path: OUT } });
    shipButton().click();
    await until(() => document.querySelector('.ship .incomplete-card'), 5000);
    report.cards.moved = plain(document.querySelector('.ship .incomplete-card .error-text').textContent);
    await shots('card-moved-folder', () => scrollTo('.ship .incomplete-card'));
    answer('ship_execute', 'hold');
    answer('ship_cancel', { ok: true, value: true });
    shipButton().click();
    const stop = await until(() => [...document.querySelectorAll('.ship .actions-card button')].find((b) => b.textContent === 'Stop'), 5000);
    stop?.click();
    await until(() => heldCalls.has('ship_execute'), 3000);
    release('ship_execute', { ok: false, value: { error: `ship cancelled: cancelled by caller at stage copying on ${DEST}`, kind: 'cancelled' } });
    await until(() => document.querySelector('.ship .stopped-card'), 5000);
    report.cards.stopped = plain(document.querySelector('.ship .stopped-card')?.textContent ?? '');
    await shots('card-stopped', () => scrollTo('.ship .stopped-card'));
    // Names under the chosen profile, asked of the back end itself: one form, then another.
    type(byLabel('Artist'), 'Björk Ölfusá band');
    await until(() => document.querySelector('.ship .names-changed')?.textContent.includes('Bjrklfusband'), 10000);
    profile.value = 'sony-music-atmos';
    profile.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => document.querySelector('.ship .names-changed')?.textContent.includes('BjrklfusBand'), 10000);
    report.cards.namesAfterSwitch = plain(document.querySelector('.ship .names-changed')?.textContent ?? '');
    await shots('card-names-after-profile-switch', () => scrollTo('.ship .names-changed'));
    window.tavik.postMessage = post;

    // ---- the tutorial replayed from the Ship tab ----
    await sizePage(880, 780);
    document.querySelector('.main')?.scrollTo?.(0, 0);
    await tab('ship');
    document.querySelector('button.icon-btn[aria-label="Interactive tutorial"]').click();
    await step('wait for the tutorial');
    const card = await until(() => document.querySelector('.tour-card'), 10000);
    report.tour = {
      card: card ? plain(card.querySelector('#tour-title')?.textContent ?? '') : null,
      tab: document.querySelector('[role="tab"][aria-selected="true"]')?.id ?? null,
    };
    // The card follows its target when the window changes size or language.
    await shots('tour-replayed-from-ship', async () => {
      await until(() => document.querySelector('.tour-card'), 3000);
    });
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await until(() => !document.querySelector('.tour-card'), 3000);

    // ---- the Stereo tab in Japanese ----
    await tab('stereo');
    await call('__test:drag', { uris: 'file://' + encodeURI(STEREO) + '\r\n' });
    await step('wait for the stereo measurement');
    report.stereoShown = !!(await until(() => document.querySelector('.stereo .platforms tbody tr'), 60000));
    await choose('ja');
    report.stereo = {};
    for (const [width, height] of SIZES) {
      await sizePage(width, height);
      await scrollTo('.stereo .platforms');
      report.stereo[width] = {
        latin: {},
        broken: brokenKatakana('.stereo .platforms'),
        tiles: [...document.querySelectorAll('.stereo .tile .label')].map((l) => plain(l.textContent)),
        basis: plain(document.querySelector('.stereo .basis-note')?.textContent ?? ''),
        sideways: document.querySelector('.main').scrollWidth - document.querySelector('.main').clientWidth,
      };
      report.stereo[width].columns = {};
      for (const lang of ['en', 'de', 'fr', 'es']) {
        await choose(lang);
        report.stereo[width].latin[lang] = brokenLatin('.stereo .platforms');
        report.stereo[width].columns[lang] = platformColumns();
        if (SHOTS) await shoot(`stereo-table-${lang}-${width}x${height}`);
      }
      await choose('ja');
      report.stereo[width].columns.ja = platformColumns();
    }
    await choose('en');
    await shots('stereo-table', () => scrollTo('.stereo .tiles'));

    // ---- the manual window in Japanese and German, at its own width and wider ----
    // Per width: the katakana words the layout parted, how many there are, and how far
    // anything reaches past the page's right edge (a table or a word the reader would scroll
    // sideways for).
    const measureManual = `(() => {
      const run = ${KATAKANA_RUN.toString()};
      const main = document.getElementById('manual');
      if (!main || !main.textContent.trim()) return 'not yet';
      let broken = [], words = 0;
      // The matches of \`pattern\` in the text under \`root\` that the layout set on more than one line.
      const parted = (root, pattern, each) => {
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (const m of node.data.matchAll(pattern)) {
            each();
            const range = document.createRange();
            range.setStart(node, m.index);
            range.setEnd(node, m.index + m[0].length);
            const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
            if (tops.size > 1) broken.push(m[0].replace(/\u2060/g, ''));
          }
        }
      };
      parted(main, run, () => words++);
      // A command or file name set as code, parted inside a word (at a hyphen: "tavik-qc- / cli").
      for (const code of main.querySelectorAll('code')) if (!code.closest('pre')) parted(code, /\\S+/g, () => {});
      const edge = main.getBoundingClientRect().right;
      const past = [...main.querySelectorAll('*')].filter((el) => !el.closest('pre') && el.getBoundingClientRect().right > edge + 1)
        .map((el) => el.tagName.toLowerCase() + ': ' + el.textContent.slice(0, 40));
      return JSON.stringify({ words, broken, past, sideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
                              lang: document.documentElement.lang, width: innerWidth });
    })()`;
    const inManual = async (script) => {
      for (let i = 0; i < 60; i++) {
        const got = await send('__test:evaluate', { window: 'manual', script });
        if (got.ok && got.value !== 'not yet') return got.value;
        await sleep(250);
      }
      return null;
    };
    // The manual window at `width`: what `measure` reads there, and with SHOTS pictures of
    // the whole manual, a window's height at a time, named `name`-1, -2, ….
    const manualAt = async (width, measure, name) => {
      await call('__test:resize', { window: 'manual', width, height: 720 });
      await inManual(`innerWidth === ${width} ? 'yes' : 'not yet'`);
      await sleep(300);
      const seen = await inManual(measure);
      for (let pageNo = 1; SHOTS && pageNo <= 12; pageNo++) {
        await inManual(`(scrollTo(0, ${pageNo - 1} * (innerHeight - 60)), 'yes')`);
        await sleep(150);
        await shoot(`${name}-${pageNo}`, 'manual');
        if ((await inManual(`scrollY + innerHeight >= document.documentElement.scrollHeight - 1 ? 'end' : 'more'`)) === 'end') break;
      }
      await inManual(`(scrollTo(0, 0), 'yes')`);
      return seen && JSON.parse(seen);
    };
    report.manual = {};
    for (const lang of ['ja', 'de']) {
      await call('open_manual', { lang });
      await step('wait for the manual');
      report.manual[lang] = {};
      for (const width of [820, 880]) report.manual[lang][width] = await manualAt(width, measureManual, `manual-${lang}-${width}`);
      // Closed again, as a user would (Ctrl+W): the program ends only once its windows have.
      await call('__test:key', { window: 'manual', key: 'w', ctrl: true });
      for (let i = 0; i < 40 && (await send('__test:windows')).value.includes('manual'); i++) await sleep(100);
    }

    // ---- the manual window in the theme the main window shows ----
    // Opened from the Help menu with the main window dark, in English, German and Japanese at
    // 720 and 880 px: per kind of text (prose, headings, table cells, inline and block code,
    // links, quotes) the lowest contrast of its colour against the background drawn beneath
    // it (every layer from the page down to the element, composed on a canvas), and the page's
    // own theme and background; then the main window turned light while the manual is open.
    const measureColours = `(() => {
      const main = document.getElementById('manual');
      if (!main || !main.textContent.trim()) return 'not yet';
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 1;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      const pixel = () => [...ctx.getImageData(0, 0, 1, 1).data].slice(0, 3);
      const colour = (css) => { ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, 1, 1); ctx.fillStyle = css; ctx.fillRect(0, 0, 1, 1); return pixel(); };
      const beneath = (el) => {
        const layers = [];
        for (let e = el; e; e = e.parentElement) layers.unshift(getComputedStyle(e).backgroundColor);
        ctx.fillStyle = '#fff';
        ctx.fillRect(0, 0, 1, 1);
        for (const l of layers) { ctx.fillStyle = l; ctx.fillRect(0, 0, 1, 1); }
        return pixel();
      };
      const lum = (rgb) => { const [r, g, b] = rgb.map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
      const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
      const kinds = { prose: 'p, li', headings: 'h1, h2, h3, h4', cells: 'th, td', code: ':not(pre) > code', block: 'pre code', links: 'a', quotes: 'blockquote' };
      const worst = {};
      for (const [kind, selector] of Object.entries(kinds)) {
        for (const el of main.querySelectorAll(selector)) {
          if (!el.textContent.trim()) continue;
          const r = Math.round(ratio(colour(getComputedStyle(el).color), beneath(el)) * 100) / 100;
          if (!worst[kind] || r < worst[kind].ratio) worst[kind] = { ratio: r, text: el.textContent.trim().slice(0, 40) };
        }
      }
      return JSON.stringify({ theme: document.documentElement.getAttribute('data-theme'), page: lum(beneath(main)),
                              lang: document.documentElement.lang, width: innerWidth, worst });
    })()`;
    report.manualDark = {};
    report.badTheme = await call('manual_theme', { theme: 'blue' });
    await theme('dark');
    for (const lang of ['en', 'de', 'ja']) {
      await choose(lang);
      await call('__test:click', { id: 'help-manual' });
      await step('wait for the manual');
      report.manualDark[lang] = {};
      for (const width of [720, 880]) report.manualDark[lang][width] = await manualAt(width, measureColours, `manual-dark-${lang}-${width}`);
      if (lang === 'ja') {
        // The main window turned light while the manual is open: the manual follows.
        await theme('light');
        await inManual(`document.documentElement.getAttribute('data-theme') === 'light' ? 'yes' : 'not yet'`);
        await sleep(150);
        const light = await inManual(measureColours);
        report.manualFollowed = light && JSON.parse(light);
        if (SHOTS) await shoot('manual-followed-light-ja', 'manual');
        // Then into German: the open manual shows its German page.
        await choose('de');
        report.manualLanguage = await inManual(`document.documentElement.lang === 'de' ? document.documentElement.lang + '|' + document.title : 'not yet'`);
        if (SHOTS) await shoot('manual-followed-language-de', 'manual');
      }
      await call('__test:key', { window: 'manual', key: 'w', ctrl: true });
      for (let i = 0; i < 40 && (await send('__test:windows')).value.includes('manual'); i++) await sleep(100);
    }
    await choose('en');
  } catch (e) {
    report.error = String((e && e.stack) || e);
  }
  await call('__test:finish', { report });
})();
