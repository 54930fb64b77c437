// The Ship screen's packaging controller: profiles, naming fields with their debounced
// normalised previews, the plan, one ship or verify operation at a time with Stop and Resume,
// and the readiness rules. No page code here.
import { parentDir } from "../../lib/paths";
import { errorKind, errorPath, errorText } from "../../shell";
import { Observable } from "../../lib/observable";
import { isStopped, makeId } from "../../lib/runs";

export interface ShipProfile {
  id: string;
  display_name: string;
  qc_spec_id?: string;
  required_fields: string[];
  stereo_evidence_required?: boolean | null;
}

export interface PlannedCopy {
  role: string;
  source: string;
  dest: string;
  bytes: number;
}

export interface ShipAdvisory {
  kind: string;
  display: string;
  context: Record<string, unknown> | null;
}

export interface ShipPlan {
  profile?: string;
  root: string;
  entries: PlannedCopy[];
  blocked: ShipAdvisory[];
  warnings: { display: string }[];
  stereo_rehint?: string;
  output: "ready" | "dry_run_only" | "blocked" | string;
  overridable_by_allow_fail: boolean;
  resumable: boolean;
}

export interface ShipResult {
  status: string;
  /** What the manifest records: "complete", "incomplete", "blocked" or "dry-run". */
  manifest_status: string;
  manifest_path: string;
  sha256sums_path: string;
  delivery_note_path: string;
  resumable: boolean;
  /** Why the delivery did not end as asked (the back end's text), or null. */
  reason?: string | null;
  /** The reason's kind ("disk_full", "folder_moved", ...), or null with no reason. */
  reason_kind?: string | null;
  /** The file or folder the reason is about, where it names one. */
  reason_path?: string | null;
  /** For a folder moved while the delivery was written: the destination itself (true), or the delivery's own folder in it (false). */
  output_folder_moved?: boolean | null;
  [key: string]: unknown;
}

export interface ShipVerify {
  ok: boolean;
  matched: number;
  /**
   * Recorded files whose content changed: the path with its recorded and computed digests (none
   * for a file not read, with `not_read` saying why where a link is not the reason).
   */
  changed: { path?: string; expected_sha256?: string; actual_sha256?: string; not_read?: string }[];
  /** Files and folders the manifest does not record, in the delivery root or beside the manifest. */
  added: string[];
  /** Recorded files that are gone. */
  missing: string[];
  /** Links standing for a delivered file or folder; the files reached through them are changed. */
  links?: string[];
  /**
   * Files the manifest records outside the delivery, as recorded: never looked for, and
   * answered among `missing` too.
   */
  outside?: string[];
  /** The back end's own line on where the delivery was verified and what it did not read. */
  note?: string;
  /** The delivery root as recorded, when the delivery verified lies elsewhere (moved or copied). */
  moved_from?: string;
}

/** The packaging request as the back end reads it. */
export interface ShipArgs {
  path: string;
  profile: string;
  artist: string;
  product_title: string;
  product_number: string | null;
  track_no: number;
  track_title: string;
  damf_dir: string | null;
  stereo_ref: string | null;
  mixer_initials: string | null;
  studio_location: string | null;
  delivery_date: string | null;
  resubmission: number | null;
}

export interface ShipExecuteArgs {
  args: ShipArgs;
  outDir: string;
  write: boolean;
  allowFail: boolean;
  noStereoAck: boolean;
  resume: boolean;
  opId: string;
}

export interface ShipClient {
  profiles(): Promise<ShipProfile[]>;
  plan(args: ShipArgs, noStereoAck: boolean): Promise<ShipPlan>;
  execute(a: ShipExecuteArgs): Promise<ShipResult>;
  verify(a: { sidecarDir: string; opId: string }): Promise<ShipVerify>;
  cancel(opId: string): Promise<unknown>;
  normalise(args: { profile: string; field: string; value: string }): Promise<{ normalised: string }>;
}

/** What the Ship screen takes from the QC tab: its file, its verdict and its stereo reference. */
export interface ShipSource {
  path(): string | null;
  verdict(): "Pass" | "Warn" | "Fail" | "Skip" | null;
  stereoRef(): string | null;
  /**
   * The check the verdict comes from (its analysis), or null: a new check of the same file
   * gives another, and so does another file, an emptied tab or a failed check.
   */
  checked(): unknown;
}

/** The master a request names, as the QC tab holds it: the file, its check and its reference. */
interface SourceKey {
  path: string | null;
  checked: unknown;
  stereoRef: string | null;
}

/** The naming fields that get a normalised preview, by the names sent. */
export const PREVIEW_FIELDS = [
  "artist",
  "product_title",
  "product_number",
  "track_title",
  "mixer_initials",
  "studio_location",
] as const;
export type PreviewField = (typeof PREVIEW_FIELDS)[number];
export type TextField = PreviewField | "delivery_date" | "resubmission";

/** Required-field ids of the profiles and the fields that hold them. */
export const REQUIRED_FIELD: Record<string, TextField> = {
  artist: "artist",
  "product-title": "product_title",
  "track-title": "track_title",
  "mixer-initials": "mixer_initials",
  "studio-location": "studio_location",
  "delivery-date": "delivery_date",
};

export const NORMALISE_DELAY_MS = 150;

export type ShipPhase = "idle" | "planning" | "planned" | "shipping" | "done" | "cancelled" | "error";

export interface ShipState {
  phase: ShipPhase;
  profiles: ShipProfile[];
  profile: string | null;
  fields: Record<TextField, string>;
  trackNo: number;
  damfDir: string | null;
  outDir: string | null;
  normalised: Partial<Record<PreviewField, string>>;
  plan: ShipPlan | null;
  result: ShipResult | null;
  verify: ShipVerify | null;
  error: string | null;
  /** The kind the refusal behind `error` carries ("disk_full", "not_ours", ...), or null. */
  errorKind: string | null;
  /** The operation the refusal behind `error` ended: a delivery's and a verify's are told apart. */
  errorStep: ShipStep;
  /** The file or folder the refusal behind `error` is about, where it names one. */
  errorPath: string | null;
  allowFail: boolean;
  noStereoAck: boolean;
  write: boolean;
  resume: boolean;
  opId: string | null;
  /** The held result came from a dry run: its sidecar files describe a tree that was never written. */
  resultDryRun: boolean;
}

/** A resubmission counts only as a whole number of at least 2; anything else is a first delivery. */
export function resubmissionNumber(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) && n >= 2 ? n : null;
}

/** Today's local date as eight digits: year, month, day. */
export function todayDigits(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}`;
}

/** Whether `to` differs from `from` in more than letter case and white space. */
export function changedBeyondCaseAndSpaces(from: string, to: string): boolean {
  const plain = (v: string) => v.replace(/\s+/gu, "").toLowerCase();
  return plain(from) !== plain(to);
}

/**
 * Whether the naming rule leaves nothing of a name: the user typed something (letters in
 * Japanese, say, or Cyrillic, or marks alone: "!!!", "・・・", "—") and not one letter or digit
 * is left, at most the "_" that stood between words. A field left blank, or one of "_" alone
 * that the rule keeps as typed, loses nothing.
 */
export function losesEveryCharacter(from: string, to: string): boolean {
  return /[^\s_]/u.test(from) && !/[\p{L}\p{N}]/u.test(to);
}

/** Which of the Ship tab's operations a refusal ended: their sentences differ. */
export type ShipStep = "ship" | "verify";

/** A refusal as the state holds it: its text, the kind it carries, the operation it ended and the file it names. */
function failure(e: unknown, errorStep: ShipStep = "ship"): Pick<ShipState, "error" | "errorKind" | "errorStep" | "errorPath"> {
  return { error: errorText(e), errorKind: errorKind(e), errorStep, errorPath: errorPath(e) };
}

const emptyOrNull = (v: string) => (v.trim() === "" ? null : v.trim());

/** What the last action said, emptied by the next one (see `Observable.begin`). */
const SAID = { verify: null, error: null, errorKind: null, errorStep: "ship", errorPath: null } satisfies Partial<ShipState>;

export class ShipController extends Observable<ShipState> {
  private disposed = false;
  private counter = 0;
  private readonly timers = new Map<PreviewField, ReturnType<typeof setTimeout>>();
  private readonly normaliseSeq = new Map<PreviewField, number>();
  /** The master the request named when the screen last looked at the QC tab. */
  private sourceKey: SourceKey | null = null;
  /** The request the plan on screen was made for: what a Ship of it sends. */
  private planned: ShipArgs | null = null;

  constructor(
    private readonly client: ShipClient,
    private readonly source: ShipSource,
  ) {
    super({
      phase: "idle",
      profiles: [],
      profile: null,
      fields: {
        artist: "",
        product_title: "",
        product_number: "",
        track_title: "",
        mixer_initials: "",
        studio_location: "",
        delivery_date: "",
        resubmission: "",
      },
      trackNo: 1,
      damfDir: null,
      outDir: null,
      normalised: {},
      plan: null,
      result: null,
      verify: null,
      error: null,
      errorKind: null,
      errorStep: "ship",
      errorPath: null,
      allowFail: false,
      noStereoAck: false,
      write: false,
      resume: false,
      opId: null,
      resultDryRun: false,
    }, SAID);
  }

  // ---- tests the view reads ----------------------------------------------------------

  get selectedProfile(): ShipProfile | null {
    return this.state.profiles.find((p) => p.id === this.state.profile) ?? null;
  }

  /** The fields the selected profile requires that are still blank. */
  get missingRequired(): TextField[] {
    const required = this.selectedProfile?.required_fields ?? [];
    return required
      .map((id) => REQUIRED_FIELD[id])
      .filter((f): f is TextField => !!f && (this.state.fields[f] ?? "").trim() === "");
  }

  get disabled(): boolean {
    const p = this.state.phase;
    return p === "planning" || p === "shipping" || this.state.opId !== null || this.disposed;
  }

  get fieldsReady(): boolean {
    const f = this.state.fields;
    return (
      f.artist.trim() !== "" &&
      f.product_title.trim() !== "" &&
      f.track_title.trim() !== "" &&
      Number.isFinite(this.state.trackNo) &&
      this.state.trackNo > 0 &&
      this.missingRequired.length === 0
    );
  }

  get canPreview(): boolean {
    return !!this.source.path() && this.fieldsReady && !this.disabled && !!this.state.profile;
  }

  /**
   * The plan's block reasons that still stand: a missing stereo reference is waived by the
   * ticked acknowledgement (packaging plans with it, and the request then names no reference).
   */
  get standingBlocks(): ShipAdvisory[] {
    const plan = this.state.plan;
    if (!plan) return [];
    return plan.blocked.filter((b) => !(this.state.noStereoAck && b.kind === "no_stereo_evidence"));
  }

  /** Allow fail can lift what stands: every remaining reason is a QC failure. */
  get allowFailApplies(): boolean {
    const standing = this.standingBlocks;
    return standing.length > 0 && standing.every((b) => b.kind === "qc_fail");
  }

  /** The plan allows a real Ship: nothing that stands blocks it, or Allow fail lifts what does. */
  get realShipOpen(): boolean {
    const plan = this.state.plan;
    if (!plan) return false;
    const standing = this.standingBlocks;
    const ready = standing.length === 0 && (plan.output === "ready" || (plan.output === "blocked" && plan.blocked.length > 0));
    return ready || (this.allowFailApplies && this.state.allowFail);
  }

  get canShip(): boolean {
    return this.realShipOpen && !this.disabled && !!this.state.outDir;
  }

  /**
   * The held result is a delivery that did not finish: a real Ship whose manifest does not say
   * complete, or any run that ended incomplete. It is never shown as written, nor verified.
   */
  get incomplete(): boolean {
    const r = this.state.result;
    if (!r) return false;
    return r.manifest_status === "incomplete" || (!this.state.resultDryRun && r.manifest_status !== "complete");
  }

  /** Resume continues the last run with the plan on screen: without a plan there is nothing to resume. */
  get showResume(): boolean {
    const s = this.state;
    return !!s.plan && (s.plan.resumable || !!s.result?.resumable || s.phase === "cancelled");
  }

  /** The request built from the QC tab's file and the fields. */
  request(): ShipArgs {
    const f = this.state.fields;
    return {
      path: this.source.path() ?? "",
      profile: this.state.profile ?? "sony-music-atmos",
      artist: f.artist,
      product_title: f.product_title,
      product_number: f.product_number === "" ? null : f.product_number,
      track_no: this.state.trackNo,
      track_title: f.track_title,
      damf_dir: this.state.damfDir,
      // Sent so that the plan can ask for a QC run with this reference when the cached one
      // has no stereo evidence; without one the back end falls back to the cached analysis's.
      // With "No stereo evidence" ticked none is named: packaging honours the acknowledgement
      // only for a request without a reference, and still uses a measured alignment.
      stereo_ref: this.state.noStereoAck ? null : this.source.stereoRef(),
      mixer_initials: emptyOrNull(f.mixer_initials),
      studio_location: emptyOrNull(f.studio_location),
      delivery_date: emptyOrNull(f.delivery_date),
      resubmission: resubmissionNumber(f.resubmission),
    };
  }

  // ---- inputs ------------------------------------------------------------------------

  async loadProfiles(): Promise<void> {
    try {
      const list = await this.client.profiles();
      if (this.disposed) return;
      const profiles = Array.isArray(list) ? list : [];
      this.update({ profiles });
      if (!this.state.profile && profiles.length > 0) this.selectProfile(profiles[0].id);
    } catch (e) {
      if (!this.disposed) this.update(failure(e));
    }
  }

  /**
   * Another profile. Its naming rule is not the last one's: every name typed so far is asked
   * for again under it at once, and the forms the last rule gave leave the screen meanwhile.
   */
  selectProfile(id: string): void {
    if (id === this.state.profile) return;
    this.changeRequest({ profile: id || null, normalised: {} });
    const p = this.selectedProfile;
    if (p?.required_fields.includes("delivery-date") && this.state.fields.delivery_date === "") {
      this.update({ fields: { ...this.state.fields, delivery_date: todayDigits() } });
    }
    for (const f of PREVIEW_FIELDS) {
      const old = this.timers.get(f);
      if (old !== undefined) clearTimeout(old);
      this.timers.delete(f);
      // A request still out under the last profile is dropped when it comes.
      this.normaliseSeq.set(f, (this.normaliseSeq.get(f) ?? 0) + 1);
      if (this.state.fields[f] !== "") void this.normalise(f, this.state.fields[f]);
    }
  }

  /**
   * A change to what a Preview or a Ship would send. The plan on screen, and what a Ship or a
   * Verify of it said, were made for the request before: they go, so that the next Ship never
   * sends other names than the plan that is shown. While an operation runs the form is
   * disabled, and nothing that operation will answer is taken from it.
   */
  private changeRequest(patch: Partial<ShipState>): void {
    if (this.state.opId !== null || this.state.phase === "shipping") {
      this.update(patch);
      return;
    }
    const held = this.state.plan !== null || this.state.result !== null || this.state.phase === "planning" || this.state.phase === "cancelled";
    if (held) this.counter++;
    this.planned = null;
    this.begin({ ...patch, ...(held ? { plan: null, result: null, resume: false, phase: "idle" as ShipPhase } : {}) });
  }

  /** Stores a typed value; the previewed fields ask for their normalised form 150 ms after the last keystroke. */
  setField(field: TextField, value: string): void {
    if (value === this.state.fields[field]) return;
    this.changeRequest({ fields: { ...this.state.fields, [field]: value } });
    if (!(PREVIEW_FIELDS as readonly string[]).includes(field)) return;
    const f = field as PreviewField;
    const old = this.timers.get(f);
    if (old !== undefined) clearTimeout(old);
    this.timers.set(
      f,
      setTimeout(() => {
        this.timers.delete(f);
        void this.normalise(f, value);
      }, NORMALISE_DELAY_MS),
    );
  }

  /** The track number takes a keystroke only when the text reads as a finite number above 0. */
  setTrackNo(text: string): boolean {
    const n = Number(text);
    if (text.trim() === "" || !Number.isFinite(n) || n <= 0) return false;
    if (n !== this.state.trackNo) this.changeRequest({ trackNo: n });
    return true;
  }

  setDamfDir(dir: string | null): void {
    if (dir !== this.state.damfDir) this.changeRequest({ damfDir: dir });
  }

  /**
   * The master is part of the request: another file checked on the QC tab, the same file
   * checked again (after it was changed, say), another stereo reference, or the tab emptied,
   * and the plan made for the master before goes with everything said about it, as after a
   * change of a field, so that Ship never delivers another master than the plan on screen
   * names. A Ship or Verify under way goes on: its answer tells what it did on the disk.
   * Called whenever the QC tab's state may have changed; the first call only takes note.
   */
  followSource(): void {
    const key: SourceKey = { path: this.source.path(), checked: this.source.checked(), stereoRef: this.source.stereoRef() };
    const was = this.sourceKey;
    this.sourceKey = key;
    if (!was || this.disposed || (was.path === key.path && was.checked === key.checked && was.stereoRef === key.stereoRef)) return;
    if (this.state.opId !== null) {
      this.planned = null;
      this.update({ plan: null, resume: false });
    } else this.changeRequest({});
  }

  /**
   * The plan names its files below the destination, not in it: it stays. What the last run
   * left is in the destination it wrote to: its cards and Resume go with what was said about
   * it, so that no card tells of a folder not chosen, and Resume never continues a run
   * elsewhere; choosing that folder again and shipping takes up its files as a new run does.
   */
  setOutDir(dir: string | null): void {
    if (dir === this.state.outDir) return;
    if (this.disabled) {
      this.update({ outDir: dir });
      return;
    }
    const ran = this.state.result !== null || this.state.phase === "cancelled";
    this.begin({ outDir: dir, ...(ran ? { result: null, resume: false, phase: this.state.plan ? "planned" : "idle" } : {}) });
  }

  setAllowFail(on: boolean): void {
    this.update({ allowFail: on });
  }

  /**
   * The acknowledgement changes the plan itself, so a plan on screen is asked for again; it
   * stays on screen, marked as being replaced, until the new one comes, so the page under
   * the pointer that ticked the box keeps its shape.
   */
  async setNoStereoAck(on: boolean): Promise<void> {
    if (on === this.state.noStereoAck) return;
    this.update({ noStereoAck: on });
    if (this.state.plan && !this.disabled) await this.previewPlan({ keepPlan: true });
  }

  /** A plan is on screen while the one that replaces it is asked for. */
  get replacingPlan(): boolean {
    return this.state.phase === "planning" && this.state.plan !== null;
  }

  setWrite(on: boolean): void {
    this.update({ write: on });
  }

  /** The normalised text to show beside a field, or null when it adds nothing (or nothing is left of it). */
  preview(field: PreviewField): string | null {
    const n = this.state.normalised[field];
    return n && n !== this.state.fields[field] && !this.lost(field) ? n : null;
  }

  /** The profile's naming rule leaves nothing of what was typed in this field. */
  lost(field: PreviewField): boolean {
    const to = this.state.normalised[field];
    return typeof to === "string" && losesEveryCharacter(this.state.fields[field], to);
  }

  /**
   * The names the profile's naming rule changes by more than letter case and white space
   * ("Björk Ölfusá" becomes "Bjrklfus"): a delivery would silently carry the shorter name.
   * A name of which nothing is left is not among them: the field itself says why.
   */
  get changedNames(): { field: PreviewField; from: string; to: string }[] {
    const out: { field: PreviewField; from: string; to: string }[] = [];
    for (const field of PREVIEW_FIELDS) {
      const from = this.state.fields[field];
      const to = this.state.normalised[field];
      if (typeof to === "string" && from.trim() !== "" && changedBeyondCaseAndSpaces(from, to) && !losesEveryCharacter(from, to)) out.push({ field, from, to });
    }
    return out;
  }

  private async normalise(field: PreviewField, value: string): Promise<void> {
    const seq = (this.normaliseSeq.get(field) ?? 0) + 1;
    this.normaliseSeq.set(field, seq);
    const profile = this.state.profile ?? "sony-music-atmos";
    let normalised: string | undefined;
    try {
      normalised = (await this.client.normalise({ profile, field, value }))?.normalised;
    } catch {
      normalised = undefined;
    }
    if (this.disposed || this.normaliseSeq.get(field) !== seq) return;
    const next = { ...this.state.normalised };
    if (typeof normalised === "string") next[field] = normalised;
    else delete next[field];
    this.update({ normalised: next });
  }

  // ---- operations --------------------------------------------------------------------

  async previewPlan(o: { keepPlan?: boolean } = {}): Promise<void> {
    if (this.disposed || this.state.opId !== null || this.state.phase === "shipping") return;
    const mine = ++this.counter;
    const plan = o.keepPlan ? this.state.plan : null;
    this.begin({ plan, result: null, resume: false, phase: "planning" });
    const args = this.request();
    try {
      const plan = await this.client.plan(args, this.state.noStereoAck);
      if (mine === this.counter) {
        this.planned = args;
        this.update({ plan, phase: "planned" });
      }
    } catch (e) {
      // A plan kept on screen was made for the request before: it goes with the failure.
      if (mine === this.counter) {
        this.planned = null;
        this.update({ plan: null, ...failure(e), phase: "error" });
      }
    }
  }

  /**
   * Ship, dry run or Resume: the same call, with the resume flag once a run was stopped. It
   * sends the request the plan on screen was made for, the master that plan names.
   */
  async ship(): Promise<void> {
    const args = this.planned;
    if (this.disposed || this.state.opId !== null || !this.state.plan || !args) return;
    const mine = ++this.counter;
    const opId = makeId("ship");
    const dryRun = !this.state.write;
    // The last run's write flag: its stop and its answer are told as a dry run's or a delivery's.
    this.begin({ opId, result: null, resultDryRun: dryRun, phase: "shipping" });
    const s = this.state;
    try {
      const result = await this.client.execute({
        args,
        outDir: s.outDir ?? "",
        write: s.write,
        allowFail: s.allowFail,
        noStereoAck: s.noStereoAck,
        resume: s.resume,
        opId,
      });
      // A master changed on the QC tab meanwhile took the plan: what the run did is told,
      // but nothing on this screen can resume it.
      const kept = this.state.plan !== null;
      if (mine === this.counter) this.update({ result: kept ? result : { ...result, resumable: false }, resultDryRun: dryRun, phase: "done" });
    } catch (e) {
      if (mine === this.counter) {
        if (isStopped(e)) this.update(this.state.plan ? { phase: "cancelled", resume: true } : { phase: "idle" });
        else this.update({ ...failure(e), phase: "error" });
      }
    } finally {
      if (this.state.opId === opId) this.update({ opId: null });
    }
  }

  async verify(): Promise<void> {
    const result = this.state.result;
    // A dry run wrote only its sidecar files, and a delivery that did not finish has no record
    // of a whole delivery: there is nothing to compare with.
    if (this.disposed || this.state.opId !== null || !result || this.state.resultDryRun || this.incomplete) return;
    const mine = ++this.counter;
    const opId = makeId("ship");
    this.begin({ opId });
    try {
      const verify = await this.client.verify({ sidecarDir: parentDir(result.manifest_path), opId });
      if (mine === this.counter) this.update({ verify });
    } catch (e) {
      if (mine === this.counter) {
        if (!isStopped(e)) this.update(failure(e, "verify"));
      }
    } finally {
      if (this.state.opId === opId) this.update({ opId: null });
    }
  }

  async stop(): Promise<void> {
    const opId = this.state.opId;
    if (!opId) return;
    try {
      await this.client.cancel(opId);
    } catch (e) {
      if (!this.disposed && this.state.opId === opId) this.update(failure(e));
    }
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.counter++;
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    const opId = this.state.opId;
    if (opId) void this.client.cancel(opId).catch(() => undefined);
  }
}
