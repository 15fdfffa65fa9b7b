import { describe, expect, it } from "vitest";
import { outboxStorageKey, TranscriptOutbox, type OutboxDeps, type OutboxLine } from "../../src/scribe/transcriptOutbox";

function memoryStorage() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k), m };
}

/** A service that fails every third call of each kind unless told otherwise, and records what it stored. */
function service(options: { failEvery?: number; down?: () => boolean } = {}) {
  const received: [string, string][] = [];
  const created: (string | null)[] = [];
  let posts = 0;
  let creates = 0;
  const fails = (n: number) => options.down?.() || (!!options.failEvery && n % options.failEvery === 0);
  return {
    received,
    created,
    post: async (id: string, line: OutboxLine) => {
      if (fails(++posts)) throw new Error("503");
      received.push([id, line.text]);
    },
    create: async (patientId: string | null) => {
      if (fails(++creates + 1)) throw new Error("503");
      created.push(patientId);
      return `c${created.length}`;
    },
  };
}

function outbox(s: ReturnType<typeof service>, storage: OutboxDeps["storage"], over: Partial<OutboxDeps> = {}) {
  const changes: number[] = [];
  const o = new TranscriptOutbox({ post: s.post, create: s.create, storage, onChange: (c) => changes.push(c.unsynced), backoffMs: () => 1, ...over });
  return { o, changes };
}

const lines = (n: number, from = 1) => Array.from({ length: n }, (_, i) => ({ text: `line ${from + i}`, speakerId: (i % 2) as 1 | 0 }));

describe("transcript outbox", () => {
  it("SendsEveryLineOnceAndInOrderThroughFailedPostsAndAFailedCreation", async () => {
    const s = service({ failEvery: 3 });
    const { o } = outbox(s, memoryStorage());
    o.begin({ userId: "u1", consultationId: null, patientId: "p1" });
    for (const l of lines(20)) o.add(l);
    expect(await o.drained(5000)).toBe(true);
    expect(s.created).toEqual(["p1"]);
    expect(s.received).toEqual(lines(20).map((l) => ["c1", l.text]));
    expect(o.unsynced).toBe(0);
  });

  it("KeepsWaitingLinesAcrossAReloadAndSendsThemToTheSameConsultation", async () => {
    const storage = memoryStorage();
    let down = false;
    const s = service({ down: () => down });
    const first = outbox(s, storage).o;
    first.begin({ userId: "u1", consultationId: null, patientId: null });
    first.add(lines(1)[0]);
    await first.drained(1000);
    down = true;
    for (const l of lines(3, 2)) first.add(l);
    expect(JSON.parse(storage.getItem(`${outboxStorageKey}:u1`)!).lines).toHaveLength(3);

    down = false;
    const other = outbox(s, storage).o;
    expect(other.restore("u2")).toBe(false);
    const second = outbox(s, storage).o;
    expect(second.restore("u1")).toBe(true);
    expect(await second.drained(5000)).toBe(true);
    expect(s.created).toHaveLength(1);
    expect(s.received.map(([id, t]) => `${id}:${t}`)).toEqual(["c1:line 1", "c1:line 2", "c1:line 3", "c1:line 4"]);
  });

  it("KeepsAnotherUsersWaitingLinesStoredForTheirNextSignIn", async () => {
    const storage = memoryStorage();
    let down = true;
    const s = service({ down: () => down });
    const { o } = outbox(s, storage);
    o.begin({ userId: "u1", consultationId: "c1", patientId: null });
    o.add({ text: "for u1", speakerId: 1 });
    o.begin({ userId: "u2", consultationId: "c2", patientId: null });
    expect(o.unsynced).toBe(0);
    expect(storage.getItem(`${outboxStorageKey}:u1`)).toContain("for u1");
    down = false;
    const later = outbox(s, storage).o;
    expect(later.restore("u1")).toBe(true);
    expect(await later.drained(1000)).toBe(true);
    expect(s.received).toEqual([["c1", "for u1"]]);
  });

  it("ForgetsTheStoredCopyOnlyOnceTheConsultationIsClosedAndEverythingArrived", async () => {
    const storage = memoryStorage();
    const s = service();
    const { o } = outbox(s, storage);
    o.begin({ userId: "u1", consultationId: "c7", patientId: null });
    o.add(lines(1)[0]);
    await o.drained(1000);
    expect(storage.getItem(`${outboxStorageKey}:u1`)).not.toBeNull();
    o.close();
    expect(storage.getItem(`${outboxStorageKey}:u1`)).toBeNull();
    expect(s.received).toEqual([["c7", "line 1"]]);
  });

  it("TriesAgainAtOnceWhenKickedInsteadOfWaitingOutTheBackOff", async () => {
    let down = true;
    const s = service({ down: () => down });
    const { o } = outbox(s, null, { backoffMs: () => 60000 });
    o.begin({ userId: "u1", consultationId: "c1", patientId: null });
    o.add(lines(1)[0]);
    await new Promise((r) => setTimeout(r, 10));
    expect(o.unsynced).toBe(1);
    down = false;
    o.kick();
    expect(await o.drained(1000)).toBe(true);
  });

  it("SendsAnEarlierRecordingsLinesToItsOwnConsultationFirst", async () => {
    let down = true;
    const s = service({ down: () => down });
    const { o } = outbox(s, null);
    o.begin({ userId: "u1", consultationId: "old", patientId: null });
    o.add({ text: "a", speakerId: 1 });
    o.begin({ userId: "u1", consultationId: "new", patientId: null });
    o.add({ text: "b", speakerId: 0 });
    down = false;
    o.kick();
    expect(await o.drained(1000)).toBe(true);
    expect(s.received).toEqual([["old", "a"], ["new", "b"]]);
  });
});
