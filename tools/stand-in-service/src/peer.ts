// Who is on the other end of a loopback connection: the kernel's socket table names the user that
// owns the peer's socket, so another local user's request can be told from our own.
import { readFile } from "node:fs/promises";
import type { Socket } from "node:net";

const hexPort = (port: number) => port.toString(16).toUpperCase().padStart(4, "0");

/**
 * The uid owning the peer's end of `socket`, or null when the table does not show it. The table
 * lists every socket of the machine, the closed ones still waiting out their time among them, and
 * a busy run holds thousands: it is read off the event loop, so the requests of others go on
 * meanwhile, and only the one row asked for is taken apart.
 */
export function peerUid(socket: Socket): Promise<number | null> {
  // A connection's peer does not change: the table is read once per connection, not per request
  // on it (a busy machine's table made every control request cost tens of milliseconds).
  let known = seen.get(socket);
  if (!known) {
    known = lookUp(socket);
    seen.set(socket, known);
  }
  return known;
}

const seen = new WeakMap<Socket, Promise<number | null>>();

async function lookUp(socket: Socket): Promise<number | null> {
  const remote = socket.remotePort;
  const local = socket.localPort;
  if (!remote || !local) return null;
  // The peer's socket is the row whose own address is our remote end and whose peer is us.
  const wanted: [string, string, string][] = [
    ["/proc/net/tcp", `0100007F:${hexPort(remote)}`, `0100007F:${hexPort(local)}`],
    ["/proc/net/tcp6", `0000000000000000FFFF00000100007F:${hexPort(remote)}`, `0000000000000000FFFF00000100007F:${hexPort(local)}`],
  ];
  for (const [table, mine, theirs] of wanted) {
    let text: string;
    try {
      text = await readFile(table, "utf8");
    } catch {
      continue;
    }
    // Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    for (let at = text.indexOf(` ${mine} ${theirs} `); at >= 0; at = text.indexOf(` ${mine} ${theirs} `, at + 1)) {
      const start = text.lastIndexOf("\n", at) + 1;
      const end = text.indexOf("\n", at);
      const f = text.slice(start, end < 0 ? undefined : end).trim().split(/\s+/);
      if (f[1] === mine && f[2] === theirs) return Number(f[7]);
    }
  }
  return null;
}
