// The custom background picture: loading the stored image, choosing and clearing it, its
// strength and the veil over it. The stored bytes reach the page only as an image address.
import type { Key } from "../i18n/en";
import type { BgStrength, Theme } from "../lib/storage";
import type { DialogFilter } from "../shell";
import { errorText } from "../shell";
import { Observable } from "../lib/observable";

export const STRENGTHS: BgStrength[] = ["soft", "balanced", "vivid"];

export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "heic", "heif", "webp"];

const VEIL: Record<Theme, Record<BgStrength, number>> = {
  dark: { soft: 0.8, balanced: 0.64, vivid: 0.44 },
  light: { soft: 0.82, balanced: 0.66, vivid: 0.46 },
};

/** Opacity of the page-coloured veil over the picture; at least 0.9 when the system asks for more contrast. */
export function veilOpacity(theme: Theme, strength: BgStrength, moreContrast = false): number {
  const v = VEIL[theme][strength];
  return moreContrast ? Math.max(v, 0.9) : v;
}

const ERROR_KEYS: [string, Key][] = [
  ["BG_UNSUPPORTED", "bg.err.unsupported"],
  ["BG_TOO_LARGE", "bg.err.tooLarge"],
  ["BG_TOO_MANY_PIXELS", "bg.err.tooManyPixels"],
  ["BG_UNREADABLE", "bg.err.unreadable"],
];

/** The message for a rejected background command, by the code its text begins with. */
export function backgroundErrorKey(text: string): Key {
  return ERROR_KEYS.find(([code]) => text.startsWith(code))?.[1] ?? "bg.err.generic";
}

/**
 * The stored picture's bytes from `background_get`'s answer: a list of byte values as the
 * bridge carries them, or a buffer from a host that hands bytes over natively. Empty or
 * anything else: no picture.
 */
export function imageBytes(answer: unknown): Uint8Array | null {
  let bytes: Uint8Array | null = null;
  if (answer instanceof Uint8Array) bytes = answer;
  else if (answer instanceof ArrayBuffer) bytes = new Uint8Array(answer);
  else if (ArrayBuffer.isView(answer)) bytes = new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  else if (Array.isArray(answer) && answer.every((b) => Number.isInteger(b) && b >= 0 && b <= 255))
    bytes = Uint8Array.from(answer as number[]);
  return bytes && bytes.length > 0 ? bytes : null;
}

export interface BackgroundClient {
  get(): Promise<unknown>;
  set(path: string): Promise<unknown>;
  clear(): Promise<unknown>;
  pick(filter: DialogFilter): Promise<string | null>;
}

/** Image addresses for bytes (object URLs in the page, stand-ins in tests). */
export interface ImageUrls {
  create(bytes: Uint8Array): string;
  revoke(url: string): void;
}

export const objectUrls: ImageUrls = {
  create: (bytes) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/jpeg" })),
  revoke: (url) => URL.revokeObjectURL(url),
};

export interface BackgroundState {
  image: string | null;
  strength: BgStrength;
  busy: boolean;
  error: Key | null;
}

export interface StrengthStore {
  read(): BgStrength;
  write(s: BgStrength): void;
}

export class BackgroundController extends Observable<BackgroundState> {
  private loads = 0;

  constructor(
    private readonly client: BackgroundClient,
    private readonly store: StrengthStore,
    private readonly filterName: () => string,
    private readonly urls: ImageUrls = objectUrls,
  ) {
    super({ image: null, strength: store.read(), busy: false, error: null });
  }

  private show(url: string | null): void {
    const old = this.state.image;
    this.update({ image: url });
    if (old && old !== url) this.urls.revoke(old);
  }

  /** Reads the stored picture; only the latest load decides what is shown. */
  async load(): Promise<void> {
    const seq = ++this.loads;
    let bytes: Uint8Array | null = null;
    try {
      bytes = imageBytes(await this.client.get());
    } catch {
      bytes = null;
    }
    if (seq !== this.loads) return;
    this.show(bytes ? this.urls.create(bytes) : null);
  }

  async choose(): Promise<void> {
    if (this.state.busy) return;
    this.update({ error: null });
    const path = await this.client.pick({ name: this.filterName(), extensions: IMAGE_EXTENSIONS });
    if (!path || this.state.busy) return;
    this.update({ busy: true });
    try {
      await this.client.set(path);
      await this.load();
    } catch (e) {
      // The current picture stays.
      this.update({ error: backgroundErrorKey(errorText(e)) });
    } finally {
      this.update({ busy: false });
    }
  }

  async useDefault(): Promise<void> {
    if (this.state.busy) return;
    this.update({ error: null, busy: true });
    try {
      await this.client.clear();
      this.loads++; // a load still under way must not bring the picture back
      this.show(null);
    } catch (e) {
      this.update({ error: backgroundErrorKey(errorText(e)) });
    } finally {
      this.update({ busy: false });
    }
  }

  setStrength(strength: BgStrength): void {
    this.store.write(strength);
    this.update({ strength });
  }

  /** The picture could not be shown: it is dropped. */
  imageFailed(): void {
    this.show(null);
  }
}
