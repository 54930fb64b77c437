// The page names the back end's commands and events in one file, src/backend.ts, and sends
// each command only arguments the back end's command table declares for it: a renamed or
// misspelt key would otherwise surface only as an "unknown field" error at run time.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import commandTableSource from "../../src/commands/dispatch.cpp?raw";

// Every module of the page by its path below src/.
const SOURCES = Object.fromEntries(
  Object.entries(
    import.meta.glob<string>("../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true }),
  ).map(([path, text]) => [path.slice("../src/".length), text]),
);
const CLIENT = "backend.ts";
// The door itself: its built-in names ("plugin:…") are the host's, not the back end's.
const DOOR = "shell.ts";
// Commands the desktop window answers itself instead of passing them to the command table.
const WINDOW_COMMANDS = new Map<string, string[]>([
  ["apply_menu", ["labels", "lang"]],
  ["open_manual", ["lang", "theme"]],
  ["manual_theme", ["theme"]],
  ["manual_language", ["lang"]],
]);

function parse(file: string): ts.SourceFile {
  return ts.createSourceFile(file, SOURCES[file], ts.ScriptTarget.Latest, true);
}

function walk(node: ts.Node, visit: (n: ts.Node) => void): void {
  visit(node);
  node.forEachChild((c) => walk(c, visit));
}

interface Call {
  method: "invoke" | "listen";
  name: string;
  /** The keys of an object-literal argument, spreads left out; null for any other argument. */
  keys: string[] | null;
}

/** `x.invoke("name", {…})` and `x.listen("name", …)` calls with a literal name. */
function hostCalls(sf: ts.SourceFile): Call[] {
  const calls: Call[] = [];
  walk(sf, (n) => {
    if (!ts.isCallExpression(n) || !ts.isPropertyAccessExpression(n.expression)) return;
    const method = n.expression.name.text;
    const [first, second] = n.arguments;
    if ((method !== "invoke" && method !== "listen") || !first || !ts.isStringLiteralLike(first)) return;
    let keys: string[] | null = null;
    if (method === "invoke") {
      if (!second) keys = [];
      else if (ts.isObjectLiteralExpression(second))
        keys = second.properties.flatMap((p) => (ts.isSpreadAssignment(p) || !p.name ? [] : [p.name.getText(sf)]));
    }
    calls.push({ method, name: first.text, keys });
  });
  return calls;
}

/** Every text written as a literal in the file, with its line. */
function literals(sf: ts.SourceFile): { text: string; line: number }[] {
  const out: { text: string; line: number }[] = [];
  walk(sf, (n) => {
    if (ts.isStringLiteralLike(n) || ts.isTemplateHead(n) || ts.isTemplateMiddle(n) || ts.isTemplateTail(n))
      out.push({ text: n.text, line: sf.getLineAndCharacterOfPosition(n.getStart(sf)).line + 1 });
  });
  return out;
}

/** The back end's command table: each command's name and the argument keys it takes. */
function commandTable(): Map<string, string[]> {
  const table = new Map<string, string[]>();
  for (const m of commandTableSource.matchAll(/\{"(\w+)",\s*RunMode::\w+,[^\n]*\n\s*\{(.*)\},\s*\n/g))
    table.set(m[1], [...m[2].matchAll(/\{"(\w+)",\s*ArgType::/g)].map((a) => a[1]));
  return table;
}

const files = Object.keys(SOURCES);
const clientCalls = hostCalls(parse(CLIENT));
const commands = new Set(clientCalls.filter((c) => c.method === "invoke").map((c) => c.name));
const events = new Set(clientCalls.filter((c) => c.method === "listen").map((c) => c.name));

describe("the back-end client", () => {
  it("is the only file that sends a command or follows an event", () => {
    expect(commands.size).toBeGreaterThan(20);
    expect(events.size).toBeGreaterThan(5);
    const elsewhere = files
      .filter((f) => f !== CLIENT && f !== DOOR)
      .flatMap((f) => hostCalls(parse(f)).map((c) => `${f}: ${c.method}("${c.name}")`));
    expect(elsewhere).toEqual([]);
  });

  it("is the only file that names a command or an event", () => {
    // A command name counts inside any text ("check_file: …" in a message names it too);
    // an event name only as a whole text, as "menu" is also a word of string-table keys.
    const word = new RegExp(`(^|[^a-z0-9_])(${[...commands].join("|")})($|[^a-z0-9_])`);
    const named = files
      .filter((f) => f !== CLIENT)
      .flatMap((f) =>
        literals(parse(f))
          .filter((l) => word.test(l.text) || events.has(l.text))
          .map((l) => `${f}:${l.line}: ${JSON.stringify(l.text)}`),
      );
    expect(named).toEqual([]);
  });

  it("sends only commands the back end or the window answers, with the keys they take", () => {
    const table = commandTable();
    expect(table.size, "the command table is no longer read").toBeGreaterThan(20);
    const wrong = clientCalls
      .filter((c) => c.method === "invoke")
      .flatMap((c) => {
        const takes = table.get(c.name) ?? WINDOW_COMMANDS.get(c.name);
        if (!takes) return [`${c.name}: no such command`];
        return (c.keys ?? []).filter((k) => !takes.includes(k)).map((k) => `${c.name}: no argument "${k}"`);
      });
    expect(wrong).toEqual([]);
  });
});
