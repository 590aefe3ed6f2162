// The page side of self-updating: silent and manual checks, the offered release, the install.
export interface UpdateInfo {
  version: string;
  notes: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

export interface UpdateBridge {
  checkUpdate(): Promise<UpdateInfo | null>;
  installUpdate(): Promise<void>;
  onUpdateProgress(handler: (progress: UpdateProgress) => void): Promise<() => void>;
}

export type UpdateState =
  | { status: "idle" }
  | { status: "checking" }
  | { status: "none" }
  | { status: "available"; info: UpdateInfo }
  | { status: "installing"; info: UpdateInfo; progress: number | null }
  | { status: "error"; message: string };

export interface UpdateSnapshot {
  state: UpdateState;
  dialogOpen: boolean;
}

export const FIRST_CHECK_MS = 5000;
export const CHECK_EVERY_MS = 21_600_000;

// A failure as a whole: a back-end sentence as it is, an error object as "Name: message".
export const failureText = (failure: unknown) => String(failure);

export function progressPercent(p: UpdateProgress): number | null {
  if (typeof p.total !== "number" || p.total === 0 || !Number.isFinite(p.total)) return null;
  const percent = Math.floor((p.downloaded / p.total) * 100 + 0.5);
  return Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : null;
}

export class UpdateTracker {
  private snap: UpdateSnapshot = { state: { status: "idle" }, dialogOpen: false };
  private dismissed: string | null = null;
  private listeners = new Set<() => void>();
  private timers: ReturnType<typeof setTimeout>[] = [];
  private interval: ReturnType<typeof setInterval> | undefined;
  private unlisten: (() => void) | undefined;
  private started = 0;

  constructor(private readonly bridge: UpdateBridge) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = () => this.snap;

  get state(): UpdateState {
    return this.snap.state;
  }

  get dialogOpen(): boolean {
    return this.snap.dialogOpen;
  }

  private set(patch: Partial<UpdateSnapshot>) {
    this.snap = { ...this.snap, ...patch };
    for (const l of this.listeners) l();
  }

  private setState(state: UpdateState) {
    this.set({ state });
  }

  setDialogOpen = (open: boolean) => this.set({ dialogOpen: open });

  // The dialog is shown while the user opened it or a release is offered.
  get shown(): boolean {
    return this.snap.dialogOpen || this.snap.state.status === "available";
  }

  check = async (manual: boolean): Promise<void> => {
    if (manual) this.setDialogOpen(true);
    if (this.state.status !== "installing") this.setState({ status: "checking" });
    let next: UpdateState;
    try {
      const info = await this.bridge.checkUpdate();
      next =
        info === null
          ? { status: "none" }
          : manual || info.version !== this.dismissed
            ? { status: "available", info }
            : { status: "none" };
    } catch (failure) {
      next = manual ? { status: "error", message: failureText(failure) } : { status: "idle" };
    }
    if (this.state.status !== "installing") this.setState(next);
  };

  install = async (): Promise<void> => {
    const current = this.state;
    if (current.status !== "available") return;
    this.setState({ status: "installing", info: current.info, progress: null });
    try {
      await this.bridge.installUpdate();
    } catch (failure) {
      this.set({ state: { status: "error", message: failureText(failure) }, dialogOpen: true });
    }
  };

  dismiss = () => {
    const current = this.state;
    if (current.status === "available") this.dismissed = current.info.version;
    this.setState({ status: "idle" });
  };

  progress = (p: UpdateProgress) => {
    const current = this.state;
    if (current.status !== "installing") return;
    this.setState({ ...current, progress: progressPercent(p) });
  };

  // Timers and the progress subscription live from mount to unmount.
  start(): void {
    const generation = ++this.started;
    this.timers.push(setTimeout(() => void this.check(false), FIRST_CHECK_MS));
    this.interval = setInterval(() => void this.check(false), CHECK_EVERY_MS);
    this.bridge.onUpdateProgress(this.progress).then(
      (stop) => {
        if (generation === this.started && this.interval !== undefined) this.unlisten = stop;
        else stop();
      },
      (failure) => console.error("Update progress listener failed", failure),
    );
  }

  stop(): void {
    this.started++;
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
    if (this.interval !== undefined) clearInterval(this.interval);
    this.interval = undefined;
    this.unlisten?.();
    this.unlisten = undefined;
  }
}
