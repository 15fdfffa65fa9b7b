// A relay WebSocket peer on 127.0.0.1 that plays the service's end of a browser session: it waits
// for the program's first message, says ready, sends each command and keeps what comes back.
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

export async function relayPeer(path, commands) {
  const received = [];
  const sockets = new Set();
  const server = createServer((_, res) => res.writeHead(404).end());
  // The framing is the ws package's: messages of any length up to 1 MiB, a larger one closed with 1009.
  const wss = new WebSocketServer({ noServer: true, clientTracking: false, perMessageDeflate: false, maxPayload: 1 << 20 });
  server.on("upgrade", (req, socket, head) => {
    sockets.add(socket);
    if (req.url !== path) return socket.end("HTTP/1.1 404 Not Found\r\n\r\n");
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.on("message", (data, isBinary) => {
        if (isBinary) return;
        received.push(data.toString());
        if (received.length === 1) {
          ws.send(JSON.stringify({ quorval: "ready" }));
          for (const c of commands) ws.send(JSON.stringify(c));
        }
      });
      ws.on("error", () => {});
    });
    socket.on("error", () => {});
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `ws://127.0.0.1:${server.address().port}${path}`,
    received,
    // Upgraded sockets are no longer the server's: they are ended here, or close() would wait forever.
    close: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(() => r());
      }),
  };
}
