// The Stereo screen's controller: measuring one stereo master and exporting its report.
// Overlapping measurements are not guarded: the answer that arrives last is shown.
import { fileName } from "../../lib/paths";
import { t } from "../../i18n";
import { STALL_MS, Watchdog } from "../../lib/watchdog";
import { errorText } from "../../shell";
import { Observable } from "../../lib/observable";
import { writeAndOpen } from "../../lib/reportExport";

export type PlatformKind = string | { delivery_target: { tolerance_lu: number } };

export interface PlatformRow {
  id: string;
  name: string;
  kind: PlatformKind;
  status: "turned-down" | "turned-up" | "unchanged" | "not-published" | "not-measurable" | string;
  gain_db: number | null;
  gain_limited_by_true_peak: boolean;
  reference_lufs: number | null;
  within_tolerance: boolean | null;
  positive_gain_rule: "true-peak-ceiling" | "limiter" | "unpublished" | string | null;
  true_peak_after_dbtp: number | null;
  tp_advice_dbtp: number | null;
  master_tp_over_advice: boolean;
  source_url: string;
  verified_on: string;
}

export interface StereoMeasurement {
  file_name: string;
  integrated_lufs: number | null;
  loudness_range_lu: number | null;
  true_peak_dbtp: number | null;
  sample_peak_dbfs: number | null;
  basis_note: string;
  platforms: PlatformRow[];
}

export interface StereoClient {
  measure(path: string): Promise<StereoMeasurement>;
  exportReport(path: string): Promise<string>;
  openPath(path: string): Promise<unknown>;
}

export interface StereoState {
  path: string | null;
  result: StereoMeasurement | null;
  error: string | null;
  /** Which file an export wrote; a new measurement clears it. */
  note: string | null;
  measuring: boolean;
  exporting: boolean;
}

export class StereoController extends Observable<StereoState> {
  private seq = 0;

  constructor(private readonly client: StereoClient) {
    super({ path: null, result: null, error: null, note: null, measuring: false, exporting: false }, { error: null, note: null });
  }

  /**
   * A measurement that gets no answer within the stall limit is given up with an error, so
   * "Measuring…" never stays for good; its answer, should it still come, is dropped.
   */
  async measure(path: string): Promise<void> {
    const mine = ++this.seq;
    let givenUp = false;
    this.begin({ measuring: true, path });
    const dog = new Watchdog(STALL_MS, () => {
      givenUp = true;
      if (mine === this.seq) this.update({ measuring: false, error: t("work.noAnswer", { name: fileName(path), s: STALL_MS / 1000 }) });
    });
    try {
      const result = await this.client.measure(path);
      if (!givenUp) this.update({ result });
    } catch (e) {
      if (!givenUp) this.update({ result: null, error: errorText(e) });
    } finally {
      dog.stop();
      if (!givenUp) this.update({ measuring: false });
    }
  }

  async exportReport(): Promise<void> {
    const path = this.state.path;
    if (!path) return;
    this.begin({ exporting: true });
    this.update({ ...(await writeAndOpen(() => this.client.exportReport(path), (p) => this.client.openPath(p))), exporting: false });
  }
}
