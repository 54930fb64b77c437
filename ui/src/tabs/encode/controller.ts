// The Encode screen's run controller: endpoints, one capture run at a time, its progress and
// log events (matched by run id), the stall timer and the outcome. No page code here.
import { errorText, type Unlisten } from "../../shell";
import { Observable } from "../../lib/observable";
import { isStopped, makeId } from "../../lib/runs";

export interface Endpoint {
  uid: string;
  name: string;
  out_channels: number;
}

export interface EncodeBlock {
  kind: string;
  message?: string;
  [field: string]: unknown;
}

export interface EncodeChannel {
  label: string;
  map_unverified?: boolean;
  lag_samples?: number | null;
  lag_unreliable?: boolean;
  gain_db?: number | null;
  lufs_delta?: number | null;
  true_peak_delta_db?: number | null;
  rms_delta_db?: number | null;
  residual_db?: number | null;
  correlation?: number | null;
}

export interface EncodeReport {
  blocks?: EncodeBlock[];
  channels?: EncodeChannel[];
  alignment?: {
    lag_samples?: number | null;
    lag_ms?: number | null;
    gain_db?: number | null;
    lag_dispersion?: number | null;
    coarse_corr?: number | null;
    dialnorm_db?: number | null;
    per_channel_lag?: boolean;
  } | null;
  thresholds_calibrated?: boolean;
  thresholds_version?: string | number;
  lag_constancy_probe?: { status?: string; reason?: string } | null;
  unverified_channel_map?: string[];
  advisories?: { message: string; code?: string }[];
}

export interface ProgressEvent {
  run_id: string;
  done_seconds: number;
  total_seconds: number;
}

export interface LogEvent {
  run_id: string;
  line: string;
}

/** The commands and events the screen uses; the real bridge or a test's stand-in. */
export interface EncodeClient {
  devices(): Promise<Endpoint[]>;
  run(args: { adm: string; encoded: string; device: string; runId: string }): Promise<{ report: EncodeReport }>;
  cancel(): Promise<unknown>;
  onProgress(cb: (e: ProgressEvent) => void): Promise<Unlisten>;
  onLog(cb: (e: LogEvent) => void): Promise<Unlisten>;
}

/**
 * The back end's fixed answers when no capture tool can be found: none on this computer, or
 * TAVIK_SYSCAP naming something that is not a program. Matched at their start, where no
 * path can stand, so an error that merely quotes such words elsewhere is not taken for them.
 */
const TOOL_MISSING_STARTS = [
  "Encode live capture (tavik-syscap) is currently available on",
  "TAVIK_SYSCAP is set to ",
];

/** Whether an endpoint-listing error says the capture tool is missing (not that it failed). */
export function captureToolMissing(error: string | null): boolean {
  return error !== null && TOOL_MISSING_STARTS.some((start) => error.startsWith(start));
}

export type EncodePhase = "idle" | "preparing" | "capturing" | "done" | "cancelled" | "error";

export interface EncodeState {
  phase: EncodePhase;
  devices: Endpoint[];
  deviceError: string | null;
  runId: string | null;
  progress: { done: number; total: number } | null;
  stalled: boolean;
  error: string | null;
  report: EncodeReport | null;
  log: string[];
  master: string;
  encoded: string;
  device: string;
}

/** Without a progress event for this long, a real-time capture has stalled. */
export const STALL_MS = 30_000;

export class EncodeController extends Observable<EncodeState> {
  private disposed = false;
  private stallTimer: ReturnType<typeof setTimeout> | null = null;
  /** Ends the current run's event subscriptions. */
  private endSubscriptions: (() => void) | null = null;

  constructor(private readonly client: EncodeClient) {
    super({
      phase: "idle",
      devices: [],
      deviceError: null,
      runId: null,
      progress: null,
      stalled: false,
      error: null,
      report: null,
      log: [],
      master: "",
      encoded: "",
      device: "",
    }, { error: null, report: null });
  }

  get running(): boolean {
    return this.state.phase === "preparing" || this.state.phase === "capturing";
  }

  /** No capture tool: nothing can be listed or captured until one is installed. */
  get toolMissing(): boolean {
    return captureToolMissing(this.state.deviceError);
  }

  get ready(): boolean {
    const s = this.state;
    return !!s.master && !!s.encoded && !!s.device && !this.running;
  }

  async loadDevices(): Promise<void> {
    this.update({ deviceError: null });
    try {
      const list = await this.client.devices();
      if (!this.disposed) this.update({ devices: Array.isArray(list) ? list : [] });
    } catch (e) {
      if (!this.disposed) this.update({ devices: [], deviceError: errorText(e) });
    }
  }

  setMaster(path: string): void {
    if (!this.running) this.update({ master: path });
  }

  setEncoded(path: string): void {
    if (!this.running) this.update({ encoded: path });
  }

  setDevice(uid: string): void {
    if (!this.running) this.update({ device: uid });
  }

  /** The QC tab's file becomes the master while none is chosen here and nothing runs. */
  qcPathChanged(path: string | null): void {
    if (path && !this.state.master && !this.running) this.update({ master: path });
  }

  async start(): Promise<void> {
    if (this.disposed || !this.ready) return;
    const runId = makeId("enc");
    this.stopStallTimer();
    this.begin({ runId, stalled: false, progress: null, log: [], phase: "preparing" });

    const counts = (id: string) => !this.disposed && id === this.state.runId && this.running;
    const offs: Unlisten[] = [];
    let ended = false;
    const keep = (off: Unlisten) => {
      // A subscription that arrives after its run stopped being current ends at once.
      if (ended || this.disposed || this.state.runId !== runId) off();
      else offs.push(off);
    };
    this.endSubscriptions?.();
    this.endSubscriptions = () => {
      ended = true;
      offs.splice(0).forEach((off) => off());
    };
    const subscriptions = Promise.all([
      this.client
        .onProgress((e) => {
          if (!counts(e?.run_id)) return;
          this.update({ phase: "capturing", progress: { done: e.done_seconds, total: e.total_seconds }, stalled: false });
          this.restartStallTimer();
        })
        .then(keep, () => undefined),
      this.client
        .onLog((e) => {
          if (counts(e?.run_id)) this.update({ log: [...this.state.log, String(e.line)] });
        })
        .then(keep, () => undefined),
    ]);

    try {
      await subscriptions;
      if (this.state.runId !== runId || this.disposed) return;
      const s = this.state;
      try {
        const answer = await this.client.run({ adm: s.master, encoded: s.encoded, device: s.device, runId });
        if (!this.disposed && this.state.runId === runId) this.update({ report: answer?.report ?? null, phase: "done" });
      } catch (e) {
        if (!this.disposed && this.state.runId === runId) {
          if (isStopped(e)) this.update({ phase: "cancelled" });
          else this.update({ error: errorText(e), phase: "error" });
        }
      }
    } finally {
      ended = true;
      if (this.state.runId === runId) {
        this.stopStallTimer();
        if (this.state.stalled) this.update({ stalled: false });
      }
      offs.splice(0).forEach((off) => off());
    }
  }

  async stop(): Promise<void> {
    const runId = this.state.runId;
    this.stopStallTimer();
    this.update({ stalled: false });
    try {
      await this.client.cancel();
    } catch (e) {
      if (!this.disposed && this.state.runId === runId) this.update({ error: errorText(e), phase: "error" });
    }
  }

  dispose(): void {
    this.disposed = true;
    this.stopStallTimer();
    this.endSubscriptions?.();
  }

  private restartStallTimer(): void {
    this.stopStallTimer();
    this.stallTimer = setTimeout(() => {
      this.stallTimer = null;
      if (!this.disposed) this.update({ stalled: true });
    }, STALL_MS);
  }

  private stopStallTimer(): void {
    if (this.stallTimer !== null) clearTimeout(this.stallTimer);
    this.stallTimer = null;
  }
}
