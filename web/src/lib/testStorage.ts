// Local storage for unit tests that, like a browser's, refuses a write past its quota.
export class QuotaStorage {
  items = new Map<string, string>();
  writes = 0;
  // A failure thrown by every write while set, whatever the quota.
  fail: string | null = null;

  constructor(public quota = Infinity) {}

  get length() {
    return this.items.size;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.fail) throw new Error(this.fail);
    const used = this.used() - (this.items.has(key) ? key.length + this.items.get(key)!.length : 0);
    if (used + key.length + value.length > this.quota) {
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    }
    this.writes++;
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  used() {
    let total = 0;
    for (const [k, v] of this.items) total += k.length + v.length;
    return total;
  }
}
