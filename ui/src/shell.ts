// The page's only door to the host. The desktop shell and the browser tests speak the same
// bridge protocol (ui/README.md):
//   page → host: window.tavik.postMessage(JSON.stringify({id, cmd, args}))
//   host → page: window.__tavik.settle(id, ok, valueJson) and window.__tavik.emit(name, payloadJson)
// `cmd` is a command of the back end's table or a shell built-in ("plugin:…").

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  multiple?: false;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
}
export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export type DragDropEvent =
  | { type: "enter"; paths: string[] }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[] }
  | { type: "leave" };

export type Unlisten = () => void;

export interface Shell {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<Unlisten>;
  openDialog(options: OpenDialogOptions): Promise<string | null>;
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  openPath(path: string): Promise<void>;
  openUrl(url: string): Promise<void>;
  appName(): Promise<string>;
  appVersion(): Promise<string>;
  onDragDrop(cb: (e: DragDropEvent) => void): Promise<Unlisten>;
}

/** Shell built-ins: the host handles these itself instead of passing them to the back end. */
export const BUILTIN = {
  openDialog: "plugin:dialog|open",
  saveDialog: "plugin:dialog|save",
  openPath: "plugin:opener|open_path",
  openUrl: "plugin:opener|open_url",
  appName: "plugin:app|name",
  appVersion: "plugin:app|version",
} as const;

/**
 * A rejection as text: a string unchanged, an error's message, the back end's text of a
 * refusal that carries its kind ({error, kind}), anything else as JSON.
 */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (isKinded(e)) return e.error;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

function isKinded(e: unknown): e is { error: string; kind: string } {
  return typeof e === "object" && e !== null && typeof (e as { error?: unknown }).error === "string" && typeof (e as { kind?: unknown }).kind === "string";
}

/** The kind a refusal carries beside its text ("disk_full", "folder_moved", ...), or null. */
export function errorKind(e: unknown): string | null {
  return isKinded(e) ? e.kind : null;
}

/** The file or folder a refusal with a kind is about, where it names one, or null. */
export function errorPath(e: unknown): string | null {
  const path = isKinded(e) ? (e as { path?: unknown }).path : undefined;
  return typeof path === "string" && path !== "" ? path : null;
}

/** The commands at work that a refusal with a kind names (an update waiting for them); none else. */
export function errorRunning(e: unknown): string[] {
  const running = isKinded(e) ? (e as { running?: unknown }).running : undefined;
  return Array.isArray(running) ? running.filter((n): n is string => typeof n === "string") : [];
}

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

interface HostPort {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    tavik?: HostPort;
    __tavik?: {
      settle(id: number, ok: boolean, valueJson: string): void;
      emit(name: string, payloadJson: string): void;
    };
  }
}

function parse(json: string): unknown {
  try {
    return JSON.parse(json);
  } catch {
    return json;
  }
}

/** Builds the bridge over `window.tavik` and installs `window.__tavik` for the host's calls. */
export function createBridgeShell(win: Window = window): Shell {
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  win.__tavik = {
    settle(id, ok, valueJson) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      const value = parse(valueJson);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    emit(name, payloadJson) {
      const set = listeners.get(name);
      if (!set) return;
      const payload = parse(payloadJson);
      for (const cb of [...set]) {
        try {
          cb(payload);
        } catch (e) {
          console.error(`listener for ${name} failed`, e);
        }
      }
    },
  };

  function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const port = win.tavik;
    if (!port) return Promise.reject("The page is not running inside TAVIK QC (no host bridge).");
    const id = nextId++;
    return new Promise<T>((resolve, reject) => {
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        port.postMessage(JSON.stringify({ id, cmd, args }));
      } catch (e) {
        pending.delete(id);
        reject(errorText(e));
      }
    });
  }

  function listen<T>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const fn = cb as (p: unknown) => void;
    set.add(fn);
    return Promise.resolve(() => {
      set!.delete(fn);
    });
  }

  return {
    invoke,
    listen,
    openDialog: (options) => invoke<string | null>(BUILTIN.openDialog, { options: { multiple: false, ...options } }),
    saveDialog: (options) => invoke<string | null>(BUILTIN.saveDialog, { options }),
    openPath: (path) => invoke<void>(BUILTIN.openPath, { path }),
    openUrl: (url) => invoke<void>(BUILTIN.openUrl, { url }),
    appName: () => invoke<string>(BUILTIN.appName),
    appVersion: () => invoke<string>(BUILTIN.appVersion),
    async onDragDrop(cb) {
      const offs = await Promise.all([
        listen<{ paths?: string[] }>("drag-enter", (p) => cb({ type: "enter", paths: p?.paths ?? [] })),
        listen<{ position?: { x: number; y: number } }>("drag-over", (p) =>
          cb({ type: "over", position: p?.position ?? { x: 0, y: 0 } }),
        ),
        listen<{ paths?: string[] }>("drag-drop", (p) => cb({ type: "drop", paths: p?.paths ?? [] })),
        listen("drag-leave", () => cb({ type: "leave" })),
      ]);
      return () => offs.forEach((off) => off());
    },
  };
}

let shared: Shell | undefined;
/** The page's shell, created on first use. */
export function shell(): Shell {
  return (shared ??= createBridgeShell());
}
