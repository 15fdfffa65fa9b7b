// The page's own files on the stand-in's origin (`--page DIR`), so a plain browser opens the same
// page the program shows, against the same data. Only regular files inside DIR are served; any
// other path gets the page's index, as the program's router expects.
import { lstatSync, readFileSync } from "node:fs";
import type { ServerResponse } from "node:http";
import { extname, join, normalize } from "node:path";

const maxFileBytes = 32 << 20;
const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".wasm": "application/wasm",
};

function readRegular(file: string): Buffer | null {
  const st = lstatSync(file, { throwIfNoEntry: false });
  if (!st || !st.isFile() || st.size > maxFileBytes) return null;
  return readFileSync(file);
}

export function servePage(dir: string, url: URL, res: ServerResponse): true {
  const rel = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
  let file = rel && !rel.split("/").includes("..") ? join(dir, rel) : join(dir, "index.html");
  let body = readRegular(file);
  if (!body) {
    file = join(dir, "index.html");
    body = readRegular(file);
  }
  if (!body) {
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("no page here");
    return true;
  }
  res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
  res.end(body);
  return true;
}
