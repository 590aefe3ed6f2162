// What fills the web view's local storage, for the sentences shown when a write no longer fits.

export interface ListedStorage {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
}

// Browsers report a full storage as QuotaExceededError (WebKit, Chromium) or by its old code 22.
export function isQuotaError(failure: unknown): boolean {
  const f = failure as { name?: unknown; code?: unknown } | null;
  return typeof f === "object" && f !== null && (f.name === "QuotaExceededError" || f.name === "NS_ERROR_DOM_QUOTA_REACHED" || f.code === 22);
}

// Characters held under each key (key and value, as storage counts them); an unreadable storage
// lists nothing.
export function storedSizes(storage: ListedStorage): Map<string, number> {
  const sizes = new Map<string, number>();
  try {
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key === null) continue;
      sizes.set(key, key.length + (storage.getItem(key)?.length ?? 0));
    }
  } catch {
    sizes.clear();
  }
  return sizes;
}

// Sum of the sizes of the keys that `belongs` picks.
export function sizeOf(sizes: Map<string, number>, belongs: (key: string) => boolean): number {
  let total = 0;
  for (const [key, size] of sizes) if (belongs(key)) total += size;
  return total;
}

// "812 KB", "2.4 MB": characters shown as the bytes they take as plain text.
export function sizeText(chars: number): string {
  if (chars < 1_000_000) return `${Math.max(1, Math.round(chars / 1000))} KB`;
  return `${(chars / 1_000_000).toFixed(1)} MB`;
}
