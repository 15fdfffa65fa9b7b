// Daily suggestions: the same few candidates all day for a context, different the next day.

export function djb2(text: string): number {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (((h << 5) + h + text.charCodeAt(i)) | 0) >>> 0;
  return h >>> 0;
}

export function seededRandom(seed: number): () => number {
  let x = seed >>> 0 || 1;
  return () => {
    x = (Math.imul(1664525, x) + 1013904223) >>> 0;
    return x / 4294967296;
  };
}

export function utcDay(now: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getUTCFullYear()}-${p(now.getUTCMonth() + 1)}-${p(now.getUTCDate())}`;
}

/** The same few candidates all day for a context, different the next day. */
export function dailyPick<T>(candidates: T[], count: number, context: string, now = new Date()): T[] {
  const list = [...candidates];
  const next = seededRandom(djb2(utcDay(now) + ":" + context));
  for (let c = list.length - 1; c >= 1; c--) {
    const j = Math.floor(next() * (c + 1));
    [list[c], list[j]] = [list[j], list[c]];
  }
  return list.slice(0, count);
}

