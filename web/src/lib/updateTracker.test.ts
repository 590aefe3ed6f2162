import { afterEach, describe, expect, it, vi } from "vitest";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, progressPercent, UpdateTracker, type UpdateInfo, type UpdateProgress } from "./updateTracker";
import { deferred } from "./testWorkspace";

const V = { version: "1.2.0", notes: "Fixes" };
const W = { version: "1.3.0", notes: null };

function setup() {
  let progress: ((p: UpdateProgress) => void) | undefined;
  const stop = vi.fn();
  const bridge = {
    checkUpdate: vi.fn(async (): Promise<UpdateInfo | null> => null),
    installUpdate: vi.fn(async (): Promise<void> => undefined),
    onUpdateProgress: vi.fn(async (h: (p: UpdateProgress) => void) => {
      progress = h;
      return stop;
    }),
  };
  const tracker = new UpdateTracker(bridge);
  return { tracker, bridge, stop, emit: (p: UpdateProgress) => progress?.(p) };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("update checks", () => {
  it("offers a release once per version on silent checks, always on a manual one", async () => {
    const { tracker, bridge } = setup();
    bridge.checkUpdate.mockResolvedValue(V);
    await tracker.check(false);
    expect(tracker.state).toEqual({ status: "available", info: V });
    expect(tracker.shown).toBe(true);
    tracker.setDialogOpen(false);
    tracker.dismiss();
    await tracker.check(false);
    expect(tracker.state.status).toBe("none");
    expect(tracker.shown).toBe(false);
    bridge.checkUpdate.mockResolvedValue(W);
    await tracker.check(false);
    expect(tracker.state).toEqual({ status: "available", info: W });
    tracker.dismiss();
    bridge.checkUpdate.mockResolvedValue(V);
    await tracker.check(true);
    expect(tracker.state).toEqual({ status: "available", info: V });
    expect(tracker.dialogOpen).toBe(true);
  });

  it.each([
    [false, { status: "idle" }, false],
    [true, { status: "error", message: "Update endpoint unreachable." }, true],
  ])("a failed check (manual %s)", async (manual, state, open) => {
    const { tracker, bridge } = setup();
    bridge.checkUpdate.mockRejectedValueOnce("Update endpoint unreachable.");
    await tracker.check(manual);
    expect(tracker.state).toEqual(state);
    expect(tracker.dialogOpen).toBe(open);
  });

  it("shows an error object as its name and message", async () => {
    const { tracker, bridge } = setup();
    bridge.checkUpdate.mockRejectedValueOnce(new TypeError("bad answer"));
    await tracker.check(true);
    expect(tracker.state).toEqual({ status: "error", message: "TypeError: bad answer" });
  });

  it("reopens with a release found after the dialog was closed while checking", async () => {
    const { tracker, bridge } = setup();
    const answer = deferred<UpdateInfo | null>();
    bridge.checkUpdate.mockReturnValueOnce(answer.promise);
    const running = tracker.check(true);
    expect(tracker.state.status).toBe("checking");
    tracker.setDialogOpen(false);
    tracker.dismiss();
    expect(tracker.state.status).toBe("idle");
    answer.resolve(V);
    await running;
    expect(tracker.shown).toBe(true);
  });
});

describe("installing", () => {
  it("follows progress, survives checks, and reports a failure in the opened dialog", async () => {
    const { tracker, bridge, emit } = setup();
    bridge.checkUpdate.mockResolvedValue(V);
    await tracker.check(false);
    const install = deferred<void>();
    bridge.installUpdate.mockReturnValueOnce(install.promise);
    tracker.start();
    await Promise.resolve();
    const running = tracker.install();
    expect(tracker.state).toEqual({ status: "installing", info: V, progress: null });
    expect(tracker.shown).toBe(false);
    emit({ downloaded: 5, total: 200 });
    expect(tracker.state).toMatchObject({ progress: 3 });
    await tracker.check(true);
    expect(tracker.state).toMatchObject({ status: "installing", progress: 3 });
    expect(tracker.shown).toBe(true);
    emit({ downloaded: 10, total: null });
    expect(tracker.state).toMatchObject({ progress: null });
    tracker.setDialogOpen(false);
    install.reject("Update signature is invalid.");
    await running;
    expect(tracker.state).toEqual({ status: "error", message: "Update signature is invalid." });
    expect(tracker.dialogOpen).toBe(true);
    tracker.stop();
  });

  it("ignores progress outside an installation and installs only an offered release", async () => {
    const { tracker, bridge, emit } = setup();
    tracker.start();
    await Promise.resolve();
    emit({ downloaded: 1, total: 2 });
    expect(tracker.state).toEqual({ status: "idle" });
    await tracker.install();
    expect(bridge.installUpdate).not.toHaveBeenCalled();
    tracker.stop();
  });

  it.each([
    [{ downloaded: 1, total: 200 }, 1],
    [{ downloaded: 1, total: 3 }, 33],
    [{ downloaded: 2, total: 3 }, 67],
    [{ downloaded: 10, total: 10 }, 100],
    [{ downloaded: 5, total: 0 }, null],
    [{ downloaded: 5, total: null }, null],
  ])("progress %j is %j percent", (p, percent) => {
    expect(progressPercent(p)).toBe(percent);
  });
});

describe("timers", () => {
  it("checks silently after 5 s and every six hours, until stopped", async () => {
    vi.useFakeTimers();
    const { tracker, bridge, stop } = setup();
    tracker.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS - 1);
    expect(bridge.checkUpdate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.checkUpdate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS - FIRST_CHECK_MS);
    expect(bridge.checkUpdate).toHaveBeenCalledTimes(2);
    tracker.stop();
    expect(stop).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(bridge.checkUpdate).toHaveBeenCalledTimes(2);
  });
});
