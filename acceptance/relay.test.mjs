// The relay peer itself: it frames messages of every length (64 KiB and more included) both ways.
import assert from "node:assert/strict";
import { test } from "node:test";
import { WebSocket } from "ws";
import { relayPeer } from "./relay.mjs";

test("the relay peer carries messages of 64 KiB and more whole in both directions", async () => {
  const big = "x".repeat(70_000);
  const relay = await relayPeer("/relay", [{ id: 1, text: big }]);
  try {
    const ws = new WebSocket(relay.url);
    const got = [];
    const done = new Promise((resolve, reject) => {
      ws.on("message", (data) => {
        got.push(JSON.parse(data.toString()));
        if (got.length === 2) resolve();
      });
      ws.on("error", reject);
    });
    await new Promise((r) => ws.on("open", r));
    ws.send(JSON.stringify({ hello: "y".repeat(66_000) }));
    await done;
    assert.deepEqual(got, [{ quorval: "ready" }, { id: 1, text: big }]);
    assert.equal(JSON.parse(relay.received[0]).hello.length, 66_000);
    ws.close();
  } finally {
    await relay.close();
  }
});
