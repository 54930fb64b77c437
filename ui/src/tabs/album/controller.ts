// The Album screen's controller: measuring a folder with its progress, choosing the
// reference and exporting. Two counters drop stale answers: one for measurements, one for
// reference changes. No page code here.
import { fileName } from "../../lib/paths";
import { t } from "../../i18n";
import { errorText, type Unlisten } from "../../shell";
import { Observable } from "../../lib/observable";
import { writeAndOpen } from "../../lib/reportExport";
import { LivenessWatch, STALL_MS } from "../../lib/watchdog";

export interface AlbumRow {
  index: number;
  title: string;
  stereo_lufs: number | null;
  atmos_lufs: number | null;
  atmos_basis: string | null;
  delta_db: number | null;
  deviation_db: number | null;
  status: "pass" | "warn" | "skip" | string;
  note: string | null;
}

export interface AlbumTable {
  rows: AlbumRow[];
  reference: "median" | { track: number };
  reference_delta_db: number | null;
  tolerance_lu: number;
  tolerance_provisional: boolean;
  note: string | null;
}

export interface AlbumSkipped {
  name: string;
  reason: string;
}

export interface AlbumProgress {
  done: number;
  total: number;
  current: string;
}

export interface AlbumClient {
  measure(dir: string): Promise<{ table: AlbumTable; skipped: AlbumSkipped[] }>;
  table(referenceIndex: number | null): Promise<AlbumTable>;
  exportReport(referenceIndex: number | null): Promise<string>;
  openPath(path: string): Promise<unknown>;
  onProgress(cb: (p: AlbumProgress) => void): Promise<Unlisten>;
  /** Something the back end answers at once while it lives; without it silence alone gives up. */
  alive?(): Promise<unknown>;
}

export interface AlbumState {
  folder: string | null;
  table: AlbumTable | null;
  skipped: AlbumSkipped[];
  /** null: the album's median; a number: the row index of the reference track. */
  reference: number | null;
  error: string | null;
  /** Which file an export wrote; a new measurement clears it. */
  note: string | null;
  measuring: boolean;
  progress: AlbumProgress | null;
  exporting: boolean;
}

export function referenceOf(table: AlbumTable | null): number | null {
  const r = table?.reference;
  return r && typeof r === "object" && typeof r.track === "number" ? r.track : null;
}

export class AlbumController extends Observable<AlbumState> {
  private measureSeq = 0;
  private referenceSeq = 0;

  constructor(private readonly client: AlbumClient) {
    super({
      folder: null,
      table: null,
      skipped: [],
      reference: null,
      error: null,
      note: null,
      measuring: false,
      progress: null,
      exporting: false,
    }, { error: null, note: null });
  }

  /**
   * Measures a folder. A measurement with no answer and no progress for the stall limit, whose
   * back end then does not answer at once either, is given up with an error and the folder
   * chooser back; its answer, should it still come, is dropped.
   */
  async measure(dir: string): Promise<void> {
    const mine = ++this.measureSeq;
    let givenUp = false;
    const current = () => mine === this.measureSeq && !givenUp;
    this.begin({ progress: null, table: null, skipped: [], reference: null, measuring: true, folder: dir });
    const giveUp = () => {
      if (!current()) return;
      givenUp = true;
      this.update({ measuring: false, progress: null, error: t("work.noAnswer", { name: fileName(dir), s: STALL_MS / 1000 }) });
    };
    const dog = new LivenessWatch(this.client.alive ? () => this.client.alive!() : null, giveUp);

    // Progress events carry no run id, and a superseded measurement keeps running and
    // reporting. A run counts from 1, so the first event with done 1 after this start fixes
    // the total this run reports; events with another total, or that would move the bar
    // back, belong to an older run. Workers report concurrently, so events that come before
    // that first one wait for it.
    let expectedTotal: number | null = null;
    const early: AlbumProgress[] = [];
    const show = (p: AlbumProgress) => {
      if (p.total !== expectedTotal) return;
      const shown = this.state.progress;
      if (shown && p.done <= shown.done) return;
      dog.poke();
      this.update({ progress: { done: p.done, total: p.total, current: String(p.current ?? "") } });
    };
    let off: Unlisten | null = null;
    try {
      off = await this.client.onProgress((p) => {
        if (!current() || !p || typeof p.done !== "number" || typeof p.total !== "number") return;
        if (expectedTotal === null) {
          if (p.done !== 1) {
            early.push(p);
            return;
          }
          expectedTotal = p.total;
          show(p);
          early.sort((a, b) => a.done - b.done).forEach(show);
          return;
        }
        show(p);
      });
    } catch {
      off = null;
    }

    try {
      const answer = await this.client.measure(dir);
      if (current()) {
        this.update({
          table: answer.table,
          skipped: Array.isArray(answer.skipped) ? answer.skipped : [],
          reference: referenceOf(answer.table),
        });
      }
    } catch (e) {
      if (current()) this.update({ error: errorText(e) });
    } finally {
      dog.stop();
      off?.();
      if (current()) this.update({ measuring: false });
    }
  }

  async chooseReference(choice: number | null): Promise<void> {
    const mine = ++this.referenceSeq;
    const measure = this.measureSeq;
    const current = () => mine === this.referenceSeq && measure === this.measureSeq;
    this.begin({ reference: choice });
    try {
      const table = await this.client.table(choice);
      if (current()) this.update({ table });
    } catch (e) {
      if (current()) this.update({ reference: referenceOf(this.state.table), error: errorText(e) });
    }
  }

  async exportReport(): Promise<void> {
    this.begin({ exporting: true });
    this.update({ ...(await writeAndOpen(() => this.client.exportReport(this.state.reference), (p) => this.client.openPath(p))), exporting: false });
  }
}
