// Who is on the other end of a loopback connection: the kernel's socket table names the user that
// owns the peer's socket, so another local user's request can be told from our own.
import { readFileSync } from "node:fs";
import type { Socket } from "node:net";

const hexPort = (port: number) => port.toString(16).toUpperCase().padStart(4, "0");

/** The uid owning the peer's end of `socket`, or null when the table does not show it. */
export function peerUid(socket: Socket): number | null {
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
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[1] === mine && f[2] === theirs) return Number(f[7]);
    }
  }
  return null;
}
