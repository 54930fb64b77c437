import { describe, expect, it } from "vitest";
import { createBridgeShell, errorKind, errorText } from "../src/shell";

function fakeWindow() {
  const sent: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  const win = { tavik: { postMessage: (m: string) => sent.push(JSON.parse(m)) } } as unknown as Window;
  return { win, sent };
}

describe("bridge shell", () => {
  it("posts {id, cmd, args} and settles each id once with the host's JSON", async () => {
    const { win, sent } = fakeWindow();
    const shell = createBridgeShell(win);
    const a = shell.invoke("check_file", { path: "/a.wav", spec: "apple-music" });
    const b = shell.invoke("list_specs");
    expect(sent).toEqual([
      { id: 1, cmd: "check_file", args: { path: "/a.wav", spec: "apple-music" } },
      { id: 2, cmd: "list_specs", args: {} },
    ]);
    win.__tavik!.settle(2, false, JSON.stringify("Command list_specs not found"));
    win.__tavik!.settle(1, true, JSON.stringify({ probe: { path: "/a.wav" } }));
    win.__tavik!.settle(1, true, JSON.stringify("second answer is ignored"));
    win.__tavik!.settle(99, true, "null");
    await expect(a).resolves.toEqual({ probe: { path: "/a.wav" } });
    await expect(b).rejects.toBe("Command list_specs not found");
  });

  it("names the shell built-ins and their argument shapes", async () => {
    const { win, sent } = fakeWindow();
    const shell = createBridgeShell(win);
    void shell.openDialog({ directory: true });
    void shell.saveDialog({ title: "Save", defaultPath: "/x.wav", filters: [{ name: "ADM BWF", extensions: ["wav"] }] });
    void shell.openPath("/tmp/r.html");
    void shell.openUrl("https://example.invalid/");
    expect(sent.map((m) => [m.cmd, m.args])).toEqual([
      ["plugin:dialog|open", { options: { multiple: false, directory: true } }],
      ["plugin:dialog|save", { options: { title: "Save", defaultPath: "/x.wav", filters: [{ name: "ADM BWF", extensions: ["wav"] }] } }],
      ["plugin:opener|open_path", { path: "/tmp/r.html" }],
      ["plugin:opener|open_url", { url: "https://example.invalid/" }],
    ]);
  });

  it("delivers events to listeners until they unlisten, and one failing listener does not stop the others", async () => {
    const { win } = fakeWindow();
    const shell = createBridgeShell(win);
    const got: unknown[] = [];
    const off = await shell.listen("menu", (p) => got.push(p));
    await shell.listen("menu", () => {
      throw new Error("listener bug");
    });
    const drops: unknown[] = [];
    const offDrop = await shell.onDragDrop((e) => drops.push(e));
    const quiet = console.error;
    console.error = () => {};
    try {
      win.__tavik!.emit("menu", JSON.stringify("home"));
      off();
      win.__tavik!.emit("menu", JSON.stringify("settings"));
      win.__tavik!.emit("drag-enter", JSON.stringify({ paths: ["/a"] }));
      win.__tavik!.emit("drag-over", JSON.stringify({ position: { x: 3, y: 4 } }));
      win.__tavik!.emit("drag-drop", JSON.stringify({ paths: ["/a", "/b"] }));
      win.__tavik!.emit("drag-leave", "null");
      offDrop();
      win.__tavik!.emit("drag-drop", JSON.stringify({ paths: ["/late"] }));
    } finally {
      console.error = quiet;
    }
    expect(got).toEqual(["home"]);
    expect(drops).toEqual([
      { type: "enter", paths: ["/a"] },
      { type: "over", position: { x: 3, y: 4 } },
      { type: "drop", paths: ["/a", "/b"] },
      { type: "leave" },
    ]);
  });

  it("rejects with a text when there is no host", async () => {
    const shell = createBridgeShell({} as Window);
    await expect(shell.invoke("list_specs")).rejects.toMatch(/no host bridge/);
  });

  it.each([
    ["plain text", "plain text"],
    [new Error("boom"), "boom"],
    [{ code: 5 }, '{"code":5}'],
    [null, "null"],
    [{ error: "io error on /v/x (write): No space left on device (os error 28)", kind: "disk_full" }, "io error on /v/x (write): No space left on device (os error 28)"],
    [{ error: 5, kind: "disk_full" }, '{"error":5,"kind":"disk_full"}'],
  ])("turns the rejection %j into %s", (e, want) => {
    expect(errorText(e)).toBe(want);
  });

  it("reads the kind only from a refusal that carries one beside its text", () => {
    expect(errorKind({ error: "x", kind: "folder_moved" })).toBe("folder_moved");
    for (const e of ["folder_moved", { kind: "folder_moved" }, { error: "x" }, null, new Error("x")]) expect(errorKind(e)).toBeNull();
  });
});
