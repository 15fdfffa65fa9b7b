import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/api/errors";
import { outboxStorageKey, refusedForGood, storedLinesTtlMs, TranscriptOutbox, type OutboxDeps, type OutboxLine } from "../../src/scribe/transcriptOutbox";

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

  it("RetriesACreationWhoseReplyWasLostWithTheSameKeySoAKeyedServiceMakesOneConsultation", async () => {
    // The service makes the consultation, then the reply is lost; it answers a repeated key with the first answer.
    const made = new Map<string, string>();
    const keys: string[] = [];
    let lose = true;
    const create = async (_patient: string | null, key: string) => {
      keys.push(key);
      if (!made.has(key)) made.set(key, `c${made.size + 1}`);
      if (lose) {
        lose = false;
        throw new TypeError("Failed to fetch");
      }
      return made.get(key)!;
    };
    const received: string[] = [];
    const { o } = outbox(service(), memoryStorage(), { create, post: async (id, line) => void received.push(`${id}:${line.text}`) });
    o.begin({ userId: "u1", consultationId: null, patientId: "p1" });
    o.add(lines(1)[0]);
    expect(await o.drained(5000)).toBe(true);
    expect(keys).toHaveLength(2);
    expect(keys[0]).toMatch(/./);
    expect(keys[1]).toBe(keys[0]);
    expect(made.size).toBe(1);
    expect(received).toEqual(["c1:line 1"]);
    // The next recording is another consultation, with a key of its own.
    o.begin({ userId: "u1", consultationId: null, patientId: "p1" });
    o.add(lines(1, 2)[0]);
    expect(await o.drained(5000)).toBe(true);
    expect(keys[2]).not.toBe(keys[0]);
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

  it.each([
    { name: "a new line", said: ["Yes.", "No."], sent: ["Yes.", "No."] },
    // The same words twice in a row cannot be told apart on the service: sent again, never dropped.
    { name: "the line before said again", said: ["Yes.", "Yes."], sent: ["Yes.", "Yes.", "Yes."] },
  ])("SendsOnceALineTheServiceStoredWhoseAnswerThePageNeverGot: $name", async ({ said, sent }) => {
    const storage = memoryStorage();
    const stored: OutboxLine[] = [];
    let answer = true;
    const deps = {
      create: async () => "c1",
      // The service stores the line; with `answer` off the page goes before its answer comes.
      post: (_id: string, line: OutboxLine) => {
        stored.push(line);
        return answer ? Promise.resolve() : new Promise<void>(() => undefined);
      },
      saved: async () => [...stored],
    };
    const first = new TranscriptOutbox({ ...deps, storage, onChange: () => undefined, backoffMs: () => 1 });
    first.begin({ userId: "u1", consultationId: null, patientId: null });
    first.add({ text: said[0], speakerId: 1 });
    await first.drained(1000);
    answer = false;
    first.add({ text: said[1], speakerId: 1 });
    await first.drained(50);
    expect(stored.map((l) => l.text)).toEqual(said);

    answer = true;
    const second = new TranscriptOutbox({ ...deps, storage, onChange: () => undefined, backoffMs: () => 1 });
    expect(second.restore("u1")).toBe(true);
    expect(await second.drained(1000)).toBe(true);
    expect(stored.map((l) => l.text)).toEqual(sent);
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

  it("SetsALineRefusedForGoodAsideAndSendsTheLinesAfterItOnceEach", async () => {
    const storage = memoryStorage();
    const received: string[] = [];
    let refuse = true;
    const post = async (_id: string, line: OutboxLine) => {
      if (line.text === "bad" && refuse) throw new ApiError(422, "invalid", "Transcript is not valid");
      received.push(line.text);
    };
    const { o } = outbox(service(), storage, { post });
    o.begin({ userId: "u1", consultationId: "c1", patientId: null });
    for (const text of ["one", "bad", "two", "three"]) o.add({ text, speakerId: null });
    expect(await o.drained(1000)).toBe(true);
    expect(received).toEqual(["one", "two", "three"]);
    expect(o.refusedLines).toEqual([{ text: "bad", speakerId: null, reason: "422: Transcript is not valid" }]);
    // Set aside, not lost: it is stored, and goes when sent again.
    o.close();
    expect(JSON.parse(storage.getItem(`${outboxStorageKey}:u1`)!).refused).toHaveLength(1);
    refuse = false;
    o.retryRefused(0);
    expect(await o.drained(1000)).toBe(true);
    expect(received).toEqual(["one", "two", "three", "bad"]);
    expect(o.refusedLines).toEqual([]);
    expect(storage.getItem(`${outboxStorageKey}:u1`)).toBeNull();
  });

  it.each([
    [400, true],
    [403, true],
    [404, true],
    [409, true],
    [422, true],
    [408, false],
    [429, false],
    [500, false],
    [503, false],
  ])("TakesStatus%sAsRefusedForGood%s", (status, forGood) => {
    expect(refusedForGood(new ApiError(status, "x", "x"))).toBe(forGood);
  });

  it("RetriesANetworkFailureInsteadOfSettingTheLineAside", () => {
    expect(refusedForGood(new TypeError("Failed to fetch"))).toBe(false);
  });

  it("StoresTheUserAndAnExpiryAndIgnoresAnExpiredCopy", async () => {
    const storage = memoryStorage();
    let now = 1_000_000;
    const s = service({ down: () => true });
    const { o } = outbox(s, storage, { now: () => now, backoffMs: () => 60000 });
    o.begin({ userId: "u1", consultationId: "c1", patientId: null });
    o.add({ text: "waiting", speakerId: 1 });
    const stored = JSON.parse(storage.getItem(`${outboxStorageKey}:u1`)!);
    expect(stored).toMatchObject({ userId: "u1", expiresAt: 1_000_000 + storedLinesTtlMs });
    now += storedLinesTtlMs;
    const later = outbox(service(), storage, { now: () => now }).o;
    expect(later.restore("u1")).toBe(false);
    expect(storage.getItem(`${outboxStorageKey}:u1`)).toBeNull();
  });

  it("NamesARecordingThePageLeftOpenWithItsConsultationAndEndsIt", async () => {
    const storage = memoryStorage();
    let down = false;
    const s = service({ down: () => down });
    const first = outbox(s, storage).o;
    first.begin({ userId: "u1", consultationId: null, patientId: "p1" });
    first.add({ text: "said", speakerId: 1 });
    await first.drained(1000);
    down = true;
    first.add({ text: "said later", speakerId: 0 });
    // The page goes away here, without End.
    down = false;
    const states: (string | null)[] = [];
    const second = outbox(s, storage, { onChange: (c) => states.push(c.interrupted?.consultationId ?? null) }).o;
    expect(second.restore("u1")).toBe(true);
    expect(second.interrupted).toEqual({ consultationId: "c1", mode: null, waiting: 1 });
    expect(states.at(0)).toBe("c1");
    expect(await second.finishInterrupted()).toBe("c1");
    expect(second.interrupted).toBeNull();
    expect(s.received).toEqual([["c1", "said"], ["c1", "said later"]]);
    second.close();
    expect(storage.getItem(`${outboxStorageKey}:u1`)).toBeNull();
    // A closed consultation is not named again.
    expect(outbox(s, storage).o.restore("u1")).toBe(false);
  });

  it("NamesNoInterruptedRecordingWhenNothingOfItReachedTheServiceOrWaits", () => {
    const storage = memoryStorage();
    const first = outbox(service(), storage).o;
    first.begin({ userId: "u1", consultationId: null, patientId: null });
    const second = outbox(service(), storage).o;
    expect(second.restore("u1")).toBe(false);
    expect(second.interrupted).toBeNull();
  });
});
