// Where the user is in the frame: the tab on show, a drag over the window, the settings
// dialog, the host dialogs open right now, and a path dropped on the Stereo or Album tab
// handed to that screen. Plain TypeScript, so it runs and is tested without a page.
import { Observable } from "../lib/observable";

export type Tab = "qc" | "encode" | "ship" | "stereo" | "album";
export const TABS: Tab[] = ["qc", "encode", "ship", "stereo", "album"];

/** A path dropped on a screen; `seq` tells two drops of the same path apart. */
export interface HandOff {
  path: string;
  seq: number;
}

export interface UiState {
  tab: Tab;
  dragging: boolean;
  settingsOpen: boolean;
  /** Host dialogs open right now (file choosers): the strip flow waits for none. */
  openDialogs: number;
  stereoHandOff: HandOff | null;
  albumHandOff: HandOff | null;
}

export class UiController extends Observable<UiState> {
  private handOffSeq = 0;

  constructor() {
    super({ tab: "qc", dragging: false, settingsOpen: false, openDialogs: 0, stereoHandOff: null, albumHandOff: null });
  }

  setTab(tab: Tab): void {
    if (tab !== this.state.tab) this.update({ tab });
  }

  setDragging(dragging: boolean): void {
    if (dragging !== this.state.dragging) this.update({ dragging });
  }

  setSettingsOpen(settingsOpen: boolean): void {
    if (settingsOpen !== this.state.settingsOpen) this.update({ settingsOpen });
  }

  /**
   * A drop on the Stereo or Album tab goes to that screen; returns false on any other tab,
   * where the drop is the QC tab's.
   */
  handOff(path: string): boolean {
    const tab = this.state.tab;
    if (tab !== "stereo" && tab !== "album") return false;
    const handOff = { path, seq: ++this.handOffSeq };
    this.update(tab === "stereo" ? { stereoHandOff: handOff } : { albumHandOff: handOff });
    return true;
  }

  /** Runs a host dialog, counted as open meanwhile; a dialog that fails answers null. */
  async withDialog<T>(open: () => Promise<T>): Promise<T | null> {
    this.update({ openDialogs: this.state.openDialogs + 1 });
    try {
      return await open();
    } catch {
      return null;
    } finally {
      this.update({ openDialogs: this.state.openDialogs - 1 });
    }
  }

  /** Resolves once no host dialog is open. */
  whenNoDialogs(): Promise<void> {
    return new Promise<void>((resolve) => {
      if (this.state.openDialogs === 0) return resolve();
      const off = this.subscribe(() => {
        if (this.state.openDialogs !== 0) return;
        off();
        resolve();
      });
    });
  }
}
