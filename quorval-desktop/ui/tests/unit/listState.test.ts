import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { countOf, itemsOf, listState, type ListRead } from "../../src/ui/listState";

const failure = new Error("boom");
const read = <T,>(r: Partial<ListRead<T>>): ListRead<T> => ({ data: undefined, error: null, isError: false, isPending: false, ...r });

describe("listState", () => {
  it.each([
    { name: "first read pending", r: read({ isPending: true }), kind: "loading", count: null },
    { name: "first read failed", r: read({ isError: true, error: failure }), kind: "failed", count: null },
    { name: "answered empty", r: read({ data: [] }), kind: "empty", count: 0 },
    { name: "answered with items", r: read({ data: [1, 2] }), kind: "ready", count: 2 },
    // A refresh that failed after an empty answer must not keep saying "nothing there".
    { name: "empty answer, refresh failed", r: read({ data: [], isError: true, error: failure }), kind: "failed", count: null },
    { name: "items, refresh failed", r: read({ data: [1], isError: true, error: failure }), kind: "ready", count: 1 },
  ])("$name → $kind", ({ r, kind, count }) => {
    const s = listState(r);
    expect(s.kind).toBe(kind);
    expect(countOf(s)).toBe(count);
    if (kind === "failed") expect(s).toMatchObject({ error: failure });
  });

  it("PicksTheItemsOutOfTheReplyAndKeepsTheStaleError", () => {
    const s = listState(read({ data: { items: ["a"] }, isError: true, error: failure }), (d) => d.items);
    expect(s).toEqual({ kind: "ready", items: ["a"], staleError: failure });
    expect(itemsOf(s)).toEqual(["a"]);
    expect(listState(read({ data: { items: null as string[] | null } }), (d) => d.items).kind).toBe("empty");
    expect(itemsOf(listState(read({ isError: true, error: failure })))).toEqual([]);
  });
});

// A list or count drawn as `query.data ?? []`, `data?.length ?? 0` or `data?.total ?? 0` turns a
// failed read into "nothing there" or a zero. Every list, count and tile goes through listState;
// the only defaults left are on values that are not a read, each with its reason.
const notARead: Record<string, { count: number; reason: string }> = {
  "platform/platform.ts": { count: 2, reason: "an update download's own progress event, whose fields may be absent; nothing is read from the service" },
};

// `data` defaulted itself, or through an optional chain: an answered read's own missing field
// (`reply.data.items ?? []`, with no `?.` before it) is the service saying "none" and is allowed.
const emptyFromRead = /\bdata\s*\?\?\s*(?:\[\]|0\b)|\bdata(?:\.[\w$]+)*\?\.[\w$.?]*\s*\?\?\s*(?:\[\]|0\b)/g;

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

describe("reads drawn as empty", () => {
  it.each([
    ["const xs = q.data ?? [];", 1],
    ["n = counts.data?.pending ?? 0;", 1],
    ["(list.data?.items?.length ?? 0)", 1],
    ["q.state.data?.items ?? []", 1],
    ["const { data } = q; data ?? []", 1],
    ["reply.data.items ?? []", 0],
    ["metadata ?? []", 0],
  ])("TheRuleFinds %s", (code, n) => {
    expect(code.match(emptyFromRead)?.length ?? 0).toBe(n);
  });

  it("NoListOrCountTurnsAFailedReadIntoEmptyOrZero", () => {
    const src = join(__dirname, "../../src");
    const over: string[] = [];
    for (const file of sources(src)) {
      const name = relative(src, file).split("\\").join("/");
      if (name === "ui/listState.ts") continue;
      const found = readFileSync(file, "utf8").match(emptyFromRead)?.length ?? 0;
      const allowed = notARead[name]?.count ?? 0;
      if (found > allowed) over.push(`${name}: ${found} (allowed ${allowed}) — draw it through listState`);
    }
    expect(over).toEqual([]);
  });
});
