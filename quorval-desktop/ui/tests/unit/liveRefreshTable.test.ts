import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { refreshKeys, refreshTable, type LiveEvent } from "../../src/api/liveEvents";

// The first element of every query key a screen reads, found in the sources: a literal
// `queryKey: ["name", …]`, or a named key (`const fooKey = ["name", …]`, `(id) => ["name", id]`)
// the query names, through one more named call where a screen builds it from another.
function keysTheScreensRead(): Set<string> {
  const root = join(__dirname, "../../src");
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(entry.name) && !path.endsWith(join("api", "liveEvents.ts"))) files.push(path);
    }
  };
  walk(root);
  const text = files.map((f) => readFileSync(f, "utf8")).join("\n");
  const named = new Map<string, string>();
  const calls = new Map<string, string>();
  for (const m of text.matchAll(/(?:const|let)\s+(\w+)\s*(?::[^=]+)?=\s*(?:\([^)]*\)(?:\s*:[^=]+)?\s*=>\s*)?\[\s*"([^"]+)"/g)) named.set(m[1], m[2]);
  for (const m of text.matchAll(/const\s+(\w+)\s*=\s*(\w+)\(/g)) calls.set(m[1], m[2]);
  const read = new Set<string>();
  for (const m of text.matchAll(/queryKey:\s*\[\s*"([^"]+)"/g)) read.add(m[1]);
  for (const m of text.matchAll(/queryKey:\s*([A-Za-z_]\w*)/g)) {
    const name = named.get(m[1]) ?? named.get(calls.get(m[1]) ?? "");
    if (name) read.add(name);
  }
  return read;
}

const everyId: Omit<LiveEvent, "type"> = { data: {}, bot_id: "b1", room_id: "r1", routine_id: "rt1", session_id: "s1", delegation_id: "d1", status: "failed" };

describe("the live-event refresh table", () => {
  it("RefreshesOnlyKeysAScreenReadsForEveryRowOfTheTable", () => {
    const read = keysTheScreensRead();
    // The scan itself finds the screens' keys (a broken scan would pass every row).
    for (const known of ["plavex-approvals", "plavex-bots", "plavex-bot", "devices", "devices-waiting", "memories", "approval-rules", "harness-permissions", "plavex-room-members"])
      expect(read).toContain(known);
    const unread: string[] = [];
    for (const type of Object.keys(refreshTable)) {
      const keys = refreshKeys({ type, ...everyId });
      expect(keys.length, type).toBeGreaterThan(0);
      for (const key of keys) if (!read.has(String(key[0]))) unread.push(`${type} → ${String(key[0])}`);
    }
    expect(unread).toEqual([]);
  });

  it.each([
    ["plavex.device_updated", ["devices"]],
    ["plavex.memory_review", ["memories"]],
    ["plavex.approval_rules_updated", ["approval-rules"]],
    ["plavex.run_expired", ["devices-waiting"]],
    ["plavex.run_finished", ["plavex-bot-thread", "b1"]],
  ])("RefreshesTheScreensOwnKeyFor %s", (type, key) => {
    expect(refreshKeys({ type, ...everyId })).toContainEqual(key);
  });

  it("RefreshesNothingForAnEventOutsideTheTable", () => {
    expect(refreshKeys({ type: "plavex.unknown", data: {} })).toEqual([]);
    expect(refreshKeys({ type: "constructor", data: {} })).toEqual([]);
  });
});
