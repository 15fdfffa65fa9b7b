import { describe, expect, it, vi } from "vitest";

async function clientWith(body: string[] | null, status = 200) {
  vi.resetModules();
  const { setPlatform } = await import("../../src/platform/platform");
  const { createBrowserPlatform } = await import("../../src/platform/browser");
  const client = await import("../../src/api/client");
  const seen: RequestInit[] = [];
  setPlatform({
    ...createBrowserPlatform(),
    fetch: async (_url: string, init?: RequestInit) => {
      seen.push(init!);
      if (!body) return new Response(JSON.stringify({ detail: "nope" }), { status });
      const enc = new TextEncoder();
      const stream = new ReadableStream<Uint8Array>({
        start(c) {
          for (const piece of body) c.enqueue(enc.encode(piece));
          c.close();
        },
      });
      return new Response(stream, { status });
    },
  });
  return { client, seen };
}

describe("streamed replies", () => {
  it("DeliversServerSentEventsWithTheirMetaInOrder", async () => {
    const { client, seen } = await clientWith([": hi\n", "id: 4\nevent: step\ndata: {\"a\"", ":1}\n\n", "retry: 200\n", 'data: {"b":2}\ndata: {"c":3}\n\n']);
    const values: unknown[] = [];
    const meta: unknown[] = [];
    await client.api.streamGet("/s", (v) => values.push(v), undefined, { lastEventId: "3", onMeta: (m) => meta.push(m) });
    expect(values).toEqual([{ a: 1 }, { b: 2 }, { c: 3 }]);
    expect(meta).toEqual([
      { type: "open" },
      { type: "comment", text: "hi" },
      { type: "frame", id: "4", event: "step", lastEventId: "4" },
      { type: "retry", ms: 200 },
      { type: "frame", id: undefined, event: "message", lastEventId: "4" },
    ]);
    expect(seen[0].headers).toEqual({ "X-Client-Type": "desktop", "Last-Event-ID": "3" });
  });

  it("ReadsLineDelimitedJsonSplitAcrossChunks", async () => {
    const { client, seen } = await clientWith(['{"a":', '1}\ndata: {"b":2}\n\nx\n', '{"c":3}\n']);
    const values: unknown[] = [];
    await client.api.stream("/s", { q: 1 }, (v) => values.push(v));
    expect(values).toEqual([{ a: 1 }, { b: 2 }, { c: 3 }]);
    expect((seen[0].headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });

  it("RejectsAnErrorReplyWithTheMappedError", async () => {
    const { client } = await clientWith(null, 403);
    await expect(client.api.streamGet("/s", () => undefined)).rejects.toMatchObject({ status: 403, message: "nope" });
  });
});
