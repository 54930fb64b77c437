// The page's folders import one another in one direction only: a folder that imports
// another is never imported back, directly or round a longer circle. A file directly under
// src/ counts as a folder of its own.
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SOURCES = Object.fromEntries(
  Object.entries(
    import.meta.glob<string>("../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true }),
  ).map(([path, text]) => [path.slice("../src/".length), text]),
);

/** The path below src/ that a relative import from `file` names; null for a package. */
function resolveImport(file: string, spec: string): string | null {
  if (!spec.startsWith(".")) return null;
  const parts = file.split("/").slice(0, -1);
  for (const part of spec.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  return parts.join("/");
}

/** The folder a path below src/ lies in; a file directly under src/ is its own. */
function folderOf(path: string): string {
  const slash = path.indexOf("/");
  return slash < 0 ? path.replace(/\.tsx?$/, "") : path.slice(0, slash);
}

/** Folder → the folders it imports, each with the import that makes the tie. */
function folderTies(sources: Record<string, string>): Map<string, Map<string, string>> {
  const ties = new Map<string, Map<string, string>>();
  for (const [file, text] of Object.entries(sources)) {
    const from = folderOf(file);
    for (const { fileName } of ts.preProcessFile(text, true, true).importedFiles) {
      const target = resolveImport(file, fileName);
      if (target === null) continue;
      const to = folderOf(target);
      if (to === from) continue;
      if (!ties.has(from)) ties.set(from, new Map());
      if (!ties.get(from)!.has(to)) ties.get(from)!.set(to, `${file} imports ${fileName}`);
    }
  }
  return ties;
}

/** File → the files of `sources` it imports (type-only imports too), each with its import. */
function fileTies(sources: Record<string, string>): Map<string, Map<string, string>> {
  const ties = new Map<string, Map<string, string>>();
  for (const [file, text] of Object.entries(sources)) {
    for (const { fileName } of ts.preProcessFile(text, true, true).importedFiles) {
      const target = resolveImport(file, fileName);
      if (target === null) continue;
      const to = [target, `${target}.ts`, `${target}.tsx`, `${target}/index.ts`].find((p) => p in sources);
      if (!to || to === file) continue;
      if (!ties.has(file)) ties.set(file, new Map());
      ties.get(file)!.set(to, `${file} imports ${fileName}`);
    }
  }
  return ties;
}

/**
 * The groups of folders that reach one another through their imports (two folders importing
 * each other, or a longer circle), each as the imports that tie its folders together.
 */
function circles(ties: Map<string, Map<string, string>>): string[][] {
  const reach = (from: string): Set<string> => {
    const seen = new Set<string>();
    const todo = [from];
    while (todo.length > 0) {
      for (const to of ties.get(todo.pop()!)?.keys() ?? []) {
        if (seen.has(to)) continue;
        seen.add(to);
        todo.push(to);
      }
    }
    return seen;
  };
  const reached = new Map([...ties.keys()].map((f) => [f, reach(f)]));
  const groups: string[][] = [];
  const placed = new Set<string>();
  for (const f of [...ties.keys()].sort()) {
    if (placed.has(f) || !reached.get(f)!.has(f)) continue;
    const group = [...reached.get(f)!].filter((g) => reached.get(g)?.has(f)).sort();
    group.forEach((g) => placed.add(g));
    groups.push(group.flatMap((g) => [...ties.get(g)!].filter(([to]) => group.includes(to)).map(([, why]) => why)).sort());
  }
  return groups;
}

describe("folder ties of the page", () => {
  it("finds a tie back and a longer circle, but not a one-way chain", () => {
    const ties = folderTies({
      "a/x.ts": 'import { y } from "../b/y";',
      "b/y.ts": 'import type { x } from "../a/x";\nimport "../c/z.css";',
      "c/z.ts": 'import { w } from "../d/w";\nimport { s } from "solid-js";',
      "d/w.ts": 'import { v } from "../e/v";',
      "e/v.ts": 'import { z } from "../c/z";',
      "main.tsx": 'import { x } from "./a/x";\nimport "./screens.css";',
      "a/deep/q.ts": 'import { o } from "../../f/o";',
    });
    expect(circles(ties)).toEqual([
      // a and b import each other; c, d and e go round; main, a/deep and f only import.
      ["a/x.ts imports ../b/y", "b/y.ts imports ../a/x"],
      ["c/z.ts imports ../d/w", "d/w.ts imports ../e/v", "e/v.ts imports ../c/z"],
    ]);
  });

  it("run one way in ui/src", () => {
    expect(circles(folderTies(SOURCES))).toEqual([]);
  });

  it("and within a folder no file imports itself back round a circle, not even for a type", () => {
    const ties = fileTies({
      "i18n/table.ts": 'import { de } from "./de";',
      "i18n/de.ts": 'import type { Forms } from "./table";',
      "i18n/index.ts": 'import { lookup } from "./table";',
    });
    expect(circles(ties)).toEqual([["i18n/de.ts imports ./table", "i18n/table.ts imports ./de"]]);
    expect(circles(fileTies(SOURCES))).toEqual([]);
  });
});

describe("views of the page", () => {
  // `(s(), c.value)` reads the state only to follow it, then a getter: the view redoes its
  // work on every change of the state. A derived value comes through `select` instead.
  const readsStateFirst = /(?<![\w$)\]])\(\s*[A-Za-z_$][\w$]*\(\)\s*,/;

  it("read derived values through select", () => {
    expect(readsStateFirst.test("disabled={!(s(), c.canPreview)}")).toBe(true);
    expect(readsStateFirst.test("const sel = (f) => () => (s(), f());")).toBe(true);
    expect(readsStateFirst.test("lookup(lang(), key)")).toBe(false);
    const readers = Object.entries(SOURCES)
      .filter(([, text]) => readsStateFirst.test(text))
      .map(([file]) => file);
    expect(readers).toEqual([]);
  });
});
