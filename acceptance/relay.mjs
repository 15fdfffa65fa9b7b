// A relay WebSocket peer on 127.0.0.1 that plays the service's end of a browser session: it waits
// for the program's first message, says ready, sends each command and keeps what comes back.
import { createHash } from "node:crypto";
import { createServer } from "node:http";

function frame(text) {
  const data = Buffer.from(text);
  const head = data.length < 126 ? Buffer.from([0x81, data.length]) : Buffer.from([0x81, 126, data.length >> 8, data.length & 255]);
  return Buffer.concat([head, data]);
}

// Text messages from a client's masked frames; returns what is left of `buf`.
function readFrames(buf, onText) {
  for (;;) {
    if (buf.length < 2) return buf;
    const op = buf[0] & 15;
    let len = buf[1] & 127;
    let at = 2;
    if (len === 126) {
      if (buf.length < 4) return buf;
      len = buf.readUInt16BE(2);
      at = 4;
    } else if (len === 127) {
      if (buf.length < 10) return buf;
      len = Number(buf.readBigUInt64BE(2));
      at = 10;
    }
    if (len > 1 << 20) throw new Error("relay frame too large");
    if (buf.length < at + 4 + len) return buf;
    const mask = buf.subarray(at, at + 4);
    const data = Buffer.from(buf.subarray(at + 4, at + 4 + len));
    for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
    if (op === 1) onText(data.toString());
    buf = buf.subarray(at + 4 + len);
  }
}

export async function relayPeer(path, commands) {
  const received = [];
  const sockets = new Set();
  const server = createServer((_, res) => res.writeHead(404).end());
  server.on("upgrade", (req, socket) => {
    sockets.add(socket);
    if (req.url !== path) return socket.end("HTTP/1.1 404 Not Found\r\n\r\n");
    const accept = createHash("sha1").update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    let buf = Buffer.alloc(0);
    socket.on("data", (d) => {
      buf = readFrames(Buffer.concat([buf, d]), (text) => {
        received.push(text);
        if (received.length === 1) {
          socket.write(frame(JSON.stringify({ quorval: "ready" })));
          for (const c of commands) socket.write(frame(JSON.stringify(c)));
        }
      });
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
