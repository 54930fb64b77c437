// Run in the main window's page by the test build of tavik-qc (FOLDER, MASTER and SHOTS are
// defined before this text): the screens as the window's own engine lays them out. A folder
// with files that cannot be checked is dropped as from the desktop; the report tells where
// the focus went and whether it wears a ring, then, in every language at 880×780 and
// 720×560, the height of each row of the folder's table, on how many lines each row's
// standing is set and what each line of the count line starts with. With SHOTS a folder
// name, pictures of the folder's table, of MASTER's result and of the Encode and Ship tabs
// with it are written there in both themes.
(async () => {
  const report = { sizes: [], shots: [], shotFailures: [] };
  const { step, call, until, settled, sizePage, choose, theme, shoot: picture, skipTutorial, dropFolder } = await pageBridge('screens');
  const shoot = (name) => picture(report, name);

  // What each line of the folder's count line starts with: its first character that is no space.
  function countLineStarts() {
    const line = document.querySelector('.batch > .summary');
    const starts = [];
    let top = null;
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i++) {
        if (/\s/.test(node.data[i])) continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const at = Math.round(range.getBoundingClientRect().top);
        if (top === null || at > top + 2) starts.push(node.data[i]);
        top = at;
      }
    }
    return starts.join('');
  }
  const focusOf = () => {
    const el = document.activeElement;
    return el && el !== document.body
      ? { tag: el.tagName.toLowerCase(), cls: el.className, outline: getComputedStyle(el).outlineStyle }
      : null;
  };

  try {
    await skipTutorial();
    await sizePage(880, 780);
    report.folderShown = await dropFolder(FOLDER, FOLDER_ROWS, 60000);
    await settled();
    report.focusAfterDrop = focusOf();
    // Tab from there goes on to the next control, which shows where the keyboard is.
    await call('__test:key', { window: 'frame', key: 'Tab' });
    await until(() => document.activeElement?.tagName === 'BUTTON', 3000);
    report.focusAfterTab = focusOf();
    // Once the keyboard is in use, the heading the page focuses wears the ring, clear of its first character.
    document.querySelector('.batch h2.card-title').focus();
    await settled();
    report.headingByKeyboard = focusOf();
    if (SHOTS) {
      await choose('ja');
      await shoot('focus-keyboard-heading-ja-880x780');
      await choose('en');
    }
    // The pictures below show the screens, not where the keyboard left the focus.
    document.activeElement?.blur();

    for (const [width, height] of [[880, 780], [720, 560]]) {
      const size = { size: await sizePage(width, height), langs: {} };
      for (const lang of LANGS) {
        await choose(lang);
        const rows = [...document.querySelectorAll('.batch-row')].map((r) => Math.round(r.getBoundingClientRect().height));
        // Each standing's words: the line tops of its text.
        const pills = [...document.querySelectorAll('.batch-row .pill.standing')].map((p) => {
          const range = document.createRange();
          range.selectNodeContents([...p.childNodes].find((c) => c.nodeType === Node.TEXT_NODE));
          return [p.textContent, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];
        });
        size.langs[lang] = { rows, pills, countLine: countLineStarts() };
        if (SHOTS && SHOT_LANGS.includes(lang)) {
          for (const name of ['light', 'dark']) {
            await theme(name);
            await shoot(`folder-${lang}-${name}-${width}x${height}`);
          }
        }
      }
      report.sizes.push(size);
    }

    if (SHOTS) {
      // A checked master's result, from its top and scrolled down to its checks.
      await call('__test:drag', { uris: 'file://' + encodeURI(MASTER) + '\r\n' });
      await step('wait for the result');
      report.resultShown = !!(await until(() => document.querySelector('.result h1.file') && !document.querySelector('.card.measuring'), 60000));
      for (const [width, height] of [[880, 780], [720, 560]]) {
        await sizePage(width, height);
        for (const lang of SHOT_LANGS) {
          await choose(lang);
          for (const name of ['light', 'dark']) {
            await theme(name);
            const main = document.querySelector('.main') || document.scrollingElement;
            main.scrollTop = 0;
            await settled();
            await shoot(`result-${lang}-${name}-${width}x${height}`);
            main.scrollTop = Math.round(main.scrollHeight / 2);
            await settled();
            await shoot(`result-mid-${lang}-${name}-${width}x${height}`);
            main.scrollTop = main.scrollHeight;
            await settled();
            await shoot(`result-end-${lang}-${name}-${width}x${height}`);
          }
        }
      }
      // The other tabs with that master checked: what Ship takes and the Encode tab's start.
      for (const [index, tab] of [[1, 'encode'], [2, 'ship']]) {
        document.querySelectorAll('[role="tab"]')[index].click();
        await settled();
        for (const [width, height] of [[880, 780], [720, 560]]) {
          await sizePage(width, height);
          for (const lang of SHOT_LANGS) {
            await choose(lang);
            for (const name of ['light', 'dark']) {
              await theme(name);
              await shoot(`${tab}-${lang}-${name}-${width}x${height}`);
            }
          }
        }
      }
    }
  } catch (e) {
    report.error = String((e && e.stack) || e);
  }
  await call('__test:finish', { report });
})();
