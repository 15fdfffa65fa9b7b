// A real front of the service for the acceptance suite and the bench: Debian's nginx with TLS (an
// authority made for the run with openssl) on a loopback port, in front of a relay the test steers
// (pass to the stand-in, refuse like a service that is down, or take requests and never answer like
// a hung one), which passes to the stand-in. nginx runs as the test's user, with a configuration and
// every file it writes in the run's own folder; no system service is used.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { createServer, connect } from "node:net";
import { userInfo } from "node:os";
import { join } from "node:path";
import { eventually, freePort } from "./harness.mjs";

// An authority and a certificate for 127.0.0.1 and localhost signed by it.
export function makeAuthority(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const f = (name) => join(dir, name);
  const ssl = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"], timeout: 30000 });
  ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=Quorval test authority", "-keyout", f("ca.key"), "-out", f("ca.pem"),
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
    "-keyout", f("server.key"), "-out", f("server.csr"));
  writeFileSync(f("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n", { mode: 0o600 });
  ssl("x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial", "-days", "2",
    "-extfile", f("server.ext"), "-out", f("server.pem"));
  return { ca: f("ca.pem"), cert: f("server.pem"), key: f("server.key") };
}

// Debian installs nginx in /usr/sbin, which a user's PATH other than root's leaves out.
function nginxProgram() {
  const onPath = (process.env.PATH ?? "").split(":").some((d) => d && existsSync(join(d, "nginx")));
  return onPath || !existsSync("/usr/sbin/nginx") ? "nginx" : "/usr/sbin/nginx";
}

// The upstream nginx talks to. `mode`: "pass" pipes each connection to the stand-in; "down" closes it
// at once (nginx answers 502); "hang" reads and never answers (nginx answers 504 after its read
// time-out). Connections passed before a change stay as they were.
export class Relay {
  static async start(targetPort) {
    const r = new Relay();
    r.mode = "pass";
    r.sockets = new Set();
    r.server = createServer((client) => {
      r.sockets.add(client);
      client.on("close", () => r.sockets.delete(client));
      client.on("error", () => {});
      if (r.mode === "down") return client.destroy();
      if (r.mode === "hang") return client.resume();
      const upstream = connect(targetPort, "127.0.0.1");
      r.sockets.add(upstream);
      upstream.on("close", () => r.sockets.delete(upstream));
      upstream.on("error", () => client.destroy());
      client.on("close", () => upstream.destroy());
      upstream.on("close", () => client.destroy());
      client.pipe(upstream);
      upstream.pipe(client);
    });
    r.port = await freePort();
    await new Promise((res, rej) => r.server.listen(r.port, "127.0.0.1", res).once("error", rej));
    return r;
  }
  // Cuts every connection open now (an upstream that went away, or one that was hung and restarts).
  cutAll() {
    for (const s of this.sockets) s.destroy();
  }
  async stop() {
    this.cutAll();
    await new Promise((res) => this.server.close(res));
  }
}

// nginx with the stock values that matter here (75 s keep-alive, 1 MiB body, 60 s proxy read) unless
// a test shortens them. Its access log names, for each request, the connection that carried it.
export class Nginx {
  static async start(desktop, { upstreamPort, tls, readTimeout = "60s", keepalive = "75s", body = "1m" }) {
    const n = new Nginx();
    n.dir = join(desktop.root, "nginx");
    for (const d of ["", "tmp"]) mkdirSync(join(n.dir, d), { recursive: true, mode: 0o700 });
    n.port = await freePort();
    n.accessLog = join(n.dir, "access.log");
    const conf = join(n.dir, "nginx.conf");
    const me = userInfo();
    writeFileSync(
      conf,
      `daemon off;
worker_processes 1;
${me.uid === 0 ? `user ${me.username};` : ""}
pid ${join(n.dir, "nginx.pid")};
error_log ${join(n.dir, "error.log")} warn;
events { worker_connections 256; }
http {
  log_format quorval '$connection $connection_requests $status $request_method $request_uri $request_time';
  access_log ${n.accessLog} quorval;
  client_body_temp_path ${join(n.dir, "tmp", "body")};
  proxy_temp_path ${join(n.dir, "tmp", "proxy")};
  fastcgi_temp_path ${join(n.dir, "tmp", "fastcgi")};
  uwsgi_temp_path ${join(n.dir, "tmp", "uwsgi")};
  scgi_temp_path ${join(n.dir, "tmp", "scgi")};
  keepalive_timeout ${keepalive};
  client_max_body_size ${body};
  gzip on;
  gzip_proxied any;
  gzip_types application/json;
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:${n.port} ssl;
    ssl_certificate ${tls.cert};
    ssl_certificate_key ${tls.key};
    location / {
      proxy_pass http://127.0.0.1:${upstreamPort};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout ${readTimeout};
    }
    # The device's gateway keeps the stock read time-out: its heartbeat comes every 30 s.
    location /api/v1/devices/connect {
      proxy_pass http://127.0.0.1:${upstreamPort};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 60s;
    }
  }
}
`,
      { mode: 0o600 },
    );
    n.proc = desktop.spawn("nginx", nginxProgram(), ["-p", n.dir, "-c", conf, "-e", join(n.dir, "error.log")]);
    await eventually("nginx listening", async () => {
      if (n.proc.done) throw new Error(`nginx ended:\n${n.errors()}`);
      return await new Promise((res) => {
        const s = connect(n.port, "127.0.0.1", () => {
          s.destroy();
          res(true);
        });
        s.on("error", () => res(false));
      });
    }, 15000);
    n.address = `https://127.0.0.1:${n.port}`;
    return n;
  }
  errors() {
    const f = join(this.dir, "error.log");
    return existsSync(f) ? readFileSync(f, "utf8") : "";
  }
  // Every request nginx logged: {connection, nth, status, method, path (with its query), seconds}.
  requests() {
    if (!existsSync(this.accessLog)) return [];
    return readFileSync(this.accessLog, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => {
        const [connection, nth, status, method, path, seconds] = line.split(" ");
        return { connection, nth: Number(nth), status: Number(status), method, path, seconds: Number(seconds) };
      });
  }
}
