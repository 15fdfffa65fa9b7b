// The machine a user's desktop would be, made fresh for one test: a virtual X display, a private D-Bus
// session with an unlocked keyring (a real Secret Service), a PulseAudio server whose only sink is a
// null sink, fresh XDG folders, and WebKitWebDriver driving the real program built in build/bin.
//
// Every wait has a deadline; nothing sleeps to synchronise. Each helper process runs in its own
// process group, and close() ends those groups (the program's web processes included) by their id.

import { spawn, execFile } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, rmSync, existsSync, readFileSync, readdirSync, openSync, closeSync, lstatSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

export const buildDir = resolve(process.env.QUORVAL_BUILD_DIR ?? join(import.meta.dirname, "..", "build"));
export const binDir = join(buildDir, "bin");
export const screenshotDir = join(buildDir, "acceptance", "screenshots");

// Polls `check` (sync or async) until it gives a value that is not false/undefined/null, or throws
// with `what` once `ms` have passed.
export async function eventually(what, check, ms = 20000, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v !== false && v !== undefined && v !== null) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// A child in its own process group; its output goes to `<root>/<name>.log`.
class Child {
  constructor(root, name, cmd, args, env, { stdin, stdio3 } = {}) {
    this.name = name;
    this.logPath = join(root, `${name}.log`);
    const out = openSync(this.logPath, "a", 0o600);
    this.proc = spawn(cmd, args, {
      env,
      detached: true,
      stdio: [stdin === undefined ? "ignore" : "pipe", out, out, ...(stdio3 ? ["pipe"] : [])],
    });
    closeSync(out);
    // null: the caller writes to stdin itself.
    if (stdin !== undefined && stdin !== null) this.proc.stdin.end(stdin);
    this.exited = new Promise((r) => this.proc.once("exit", (code, signal) => r({ code, signal })));
    this.done = false;
    this.exited.then(() => (this.done = true));
  }
  get pid() {
    return this.proc.pid;
  }
  log() {
    return existsSync(this.logPath) ? readFileSync(this.logPath, "utf8") : "";
  }
  // The first line on fd 3 (Xvfb's -displayfd, dbus-daemon's --print-address=3).
  firstLine(ms) {
    return new Promise((res, rej) => {
      let text = "";
      const timer = setTimeout(() => rej(new Error(`${this.name} printed nothing in ${ms} ms:\n${this.log()}`)), ms);
      this.proc.stdio[3].on("data", (d) => {
        text += d;
        const nl = text.indexOf("\n");
        if (nl >= 0) {
          clearTimeout(timer);
          res(text.slice(0, nl).trim());
        }
      });
      this.exited.then(() => rej(new Error(`${this.name} ended early:\n${this.log()}`)));
    });
  }
  signal(sig) {
    if (this.done) return;
    try {
      process.kill(-this.proc.pid, sig);
    } catch {
      /* already gone */
    }
  }
  async stop(ms = 5000) {
    if (this.done) return;
    this.signal("SIGTERM");
    const t = setTimeout(() => this.signal("SIGKILL"), ms);
    await this.exited;
    clearTimeout(t);
  }
}

export const sourceDir = resolve(import.meta.dirname, "..");

// The stand-in service as a child process: it ends when its stdin (held here) closes. `args` go to
// it as given (the bench's `--fixtures large`, `--page DIR`).
export class StandIn {
  static async start(root, { stateDir = join(root, "stand-in"), args = [] } = {}) {
    const s = new StandIn();
    s.stateDir = stateDir;
    s.logPath = join(root, "stand-in.log");
    const err = openSync(s.logPath, "a", 0o600);
    s.proc = spawn(join(sourceDir, "tools", "stand-in-service", "quorval-stand-in"), ["--state-dir", stateDir, ...args], {
      env: { ...process.env, QUORVAL_STAND_IN_BUILD: join(buildDir, "stand-in-service") },
      detached: true,
      stdio: ["pipe", "pipe", err],
    });
    closeSync(err);
    s.exited = new Promise((r) => s.proc.once("exit", r));
    const line = await new Promise((res, rej) => {
      let text = "";
      const timer = setTimeout(() => rej(new Error(`the stand-in printed nothing in 60 s:\n${s.logText()}`)), 60000);
      s.proc.stdout.on("data", (d) => {
        text += d;
        if (text.includes("\n")) {
          clearTimeout(timer);
          res(text.slice(0, text.indexOf("\n")));
        }
      });
      s.exited.then(() => rej(new Error(`the stand-in ended:\n${s.logText()}`)));
    });
    Object.assign(s, JSON.parse(line));
    return s;
  }
  logText() {
    return existsSync(this.logPath) ? readFileSync(this.logPath, "utf8") : "";
  }
  async get(path) {
    const r = await fetch(this.service_address + path, { signal: AbortSignal.timeout(10000) });
    if (!r.ok) throw new Error(`stand-in GET ${path}: ${r.status} ${await r.text()}`);
    return r.json();
  }
  async post(path, body) {
    const r = await fetch(this.service_address + path, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(10000),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`stand-in POST ${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }
  // The id of the printed account's user, as the page's session knows it (signs in once more to ask).
  async userId() {
    const { session_token } = await this.post("/api/v1/auth/login", { email: this.email, password: this.password });
    const r = await fetch(this.service_address + "/api/v1/auth/me", {
      headers: { authorization: `Bearer ${session_token}` },
      signal: AbortSignal.timeout(10000),
    });
    if (!r.ok) throw new Error(`stand-in GET /api/v1/auth/me: ${r.status}`);
    return (await r.json()).id;
  }
  // The session tokens it has handed out (its saved state, written within 2 s of a change).
  sessions() {
    const file = join(this.stateDir, "state.json");
    return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).sessions.map(([token]) => token) : [];
  }
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.stdin.end();
    const t = setTimeout(() => {
      try {
        process.kill(-this.proc.pid, "SIGKILL");
      } catch {
        /* gone */
      }
    }, 5000);
    await this.exited;
    clearTimeout(t);
  }
}

export class Desktop {
  // One test's machine. `name` names its screenshot and folder.
  static async start(name) {
    const d = new Desktop(name);
    try {
      await d.#boot();
    } catch (e) {
      await d.close();
      throw e;
    }
    return d;
  }

  constructor(name) {
    this.name = name;
    this.root = mkdtempSync(join(tmpdir(), `quorval-acceptance-${name}-`));
    chmodSync(this.root, 0o700);
    this.children = [];
    this.dirs = {};
    for (const d of ["home", "config", "data", "cache", "state", "runtime"]) {
      this.dirs[d] = join(this.root, d);
      mkdirSync(this.dirs[d], { mode: 0o700 });
    }
    this.sink = "acceptance";
    this.env = {
      PATH: process.env.PATH,
      LANG: "C.UTF-8",
      HOME: this.dirs.home,
      XDG_CONFIG_HOME: this.dirs.config,
      XDG_DATA_HOME: this.dirs.data,
      XDG_CACHE_HOME: this.dirs.cache,
      XDG_STATE_HOME: this.dirs.state,
      XDG_RUNTIME_DIR: this.dirs.runtime,
      // Software rendering: the virtual display has no GPU.
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      LIBGL_ALWAYS_SOFTWARE: "1",
      NO_AT_BRIDGE: "1",
    };
  }

  // The stand-in service for this machine; close() stops it.
  async standIn(options = {}) {
    this.service = await StandIn.start(this.root, options);
    return this.service;
  }

  spawn(name, cmd, args, opts = {}) {
    const c = new Child(this.root, name, cmd, args, { ...this.env, ...(opts.env ?? {}) }, opts);
    this.children.push(c);
    return c;
  }

  async #boot() {
    const x = this.spawn("xvfb", "Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
      stdio3: true,
    });
    this.env.DISPLAY = `:${await x.firstLine(15000)}`;
    await eventually("the virtual display", async () => {
      if (x.done) throw new Error(x.log());
      await run("xdpyinfo", ["-display", this.env.DISPLAY], { timeout: 5000 });
      return true;
    }, 15000);
    // A window manager, for the frames in the screenshots and for raising and focusing windows.
    // Openbox now and then gives up on a display that has just opened; a second start finds it.
    for (let attempt = 1; ; attempt++) {
      const wm = this.spawn(`openbox-${attempt}`, "openbox", ["--sm-disable"]);
      const up = await eventually("the window manager", async () => {
        if (wm.done) return "ended";
        const { stdout } = await run("xprop", ["-root", "-display", this.env.DISPLAY, "_NET_SUPPORTING_WM_CHECK"], { timeout: 5000 });
        return stdout.includes("window id") ? "up" : false;
      }, 15000);
      if (up === "up") break;
      if (attempt === 3) throw new Error(`the window manager did not start:\n${wm.log()}`);
    }

    const bus = this.spawn(
      "dbus",
      "dbus-daemon",
      ["--session", "--nofork", "--nopidfile", `--address=unix:dir=${this.dirs.runtime}`, "--print-address=3"],
      { stdio3: true },
    );
    this.env.DBUS_SESSION_BUS_ADDRESS = await bus.firstLine(15000);

    // The keyring makes and unlocks its login collection with this password on first start.
    const keyring = this.spawn(
      "keyring",
      "gnome-keyring-daemon",
      ["--foreground", "--unlock", "--components=secrets"],
      { stdin: "acceptance" },
    );
    await eventually(
      "the Secret Service on the private bus",
      async () => {
        if (keyring.done) throw new Error(keyring.log());
        const { stdout } = await run(
          "dbus-send",
          ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
          { env: this.env, timeout: 5000 },
        );
        return stdout.includes("boolean true");
      },
      15000,
    );

    const pulse = this.spawn("pulseaudio", "pulseaudio", [
      "--daemonize=no",
      "-n",
      "--exit-idle-time=-1",
      "--disallow-exit",
      `--load=module-null-sink sink_name=${this.sink}`,
      // A microphone that hears the room: the null sink's sound, as a source that is not a monitor
      // (the web engine lists only those as microphones).
      `--load=module-remap-source master=${this.sink}.monitor source_name=room-mic`,
      "--load=module-native-protocol-unix",
    ]);
    this.env.PULSE_SERVER = `unix:${join(this.dirs.runtime, "pulse", "native")}`;
    await eventually(
      "the PulseAudio server",
      async () => {
        if (pulse.done) throw new Error(pulse.log());
        const { stdout } = await run("pactl", ["info"], { env: this.env, timeout: 5000 });
        return stdout.includes(`Default Sink: ${this.sink}`);
      },
      15000,
    );
    await run("pactl", ["set-default-source", "room-mic"], { env: this.env, timeout: 5000 });
  }

  // Starts WebKitWebDriver and, through it, the real program with `args`; resolves once the main
  // window's page is the driver's browsing context and shows the program's page.
  async launch(args = [], { binary = join(binDir, "quorval-desktop") } = {}) {
    if (this.service) args = [`--service-address=${this.service.service_address}`, ...args];
    const port = await freePort();
    this.driver = this.spawn(`webdriver-${this.children.length}`, "WebKitWebDriver", [`--port=${port}`]);
    this.webdriver = `http://127.0.0.1:${port}`;
    await eventually("WebKitWebDriver", async () => {
      if (this.driver.done) throw new Error(this.driver.log());
      const r = await fetch(`${this.webdriver}/status`);
      return r.ok;
    });
    const created = await this.#wd("POST", "/session", {
      // The driver passes the arguments as given; the automation flag is the program's opt-in.
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] } } },
    });
    this.session = created.sessionId;
    // Page scripts that wait on the program (a dialog, a recording) may take a while.
    await this.wd("POST", "/timeouts", { script: 90000 });
    await eventually("the program's page in the main window", async () => {
      const url = await this.wd("GET", "/url");
      return url.startsWith("quorval://localhost/") ? url : false;
    });
    return this;
  }

  // Ends the program as a logout would (its driver session, then the driver's process group).
  async quit() {
    if (this.session) await this.#wd("DELETE", `/session/${this.session}`).catch(() => {});
    this.session = undefined;
    await this.driver.stop();
  }

  // Starts the program again on the same machine (its folders, keyring and stand-in), as after a
  // crash or a reboot: the old session and driver go first.
  async relaunch(args = []) {
    await this.quit();
    return this.launch(args);
  }

  // The program the driver started (the child of the driver named like the binary).
  async programPid() {
    const { stdout } = await run("pgrep", ["-P", String(this.driver.pid), "-x", "quorval-desktop"]);
    return Number(stdout.trim().split("\n")[0]);
  }

  async #wd(method, path, body) {
    const r = await fetch(this.webdriver + path, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`WebDriver ${method} ${path}: ${r.status} ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // A command in the session: wd("GET", "/url").
  wd(method, path, body) {
    return this.#wd(method, `/session/${this.session}${path}`, body);
  }

  // Runs `body` (a function body; `arguments` holds `args`) in the page, as an async script.
  script(body, ...args) {
    return this.wd("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1)).then(
          (v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e && e.message || e) }));`,
      args,
    }).then((r) => {
      if (r && "error" in r) throw new Error(`page script failed: ${r.error}`);
      return r?.ok;
    });
  }

  // The page's visible text.
  text() {
    return this.script("return document.body ? document.body.innerText : '';");
  }

  async waitText(text, ms = 20000) {
    return eventually(`"${text}" on the page`, async () => (await this.text()).includes(text), ms, 200);
  }

  async find(css) {
    const e = await this.wd("POST", "/element", { using: "css selector", value: css });
    return Object.values(e)[0];
  }

  // The element a user would pick by its visible label, through the page's own accessibility text.
  async byLabel(label) {
    const id = await this.script(
      `const [label] = args;
       // The exact label first, then one that begins with it (a label with a line of help under it).
       const labels = [...document.querySelectorAll("label")];
       const l = labels.find((x) => x.textContent.trim() === label) || labels.find((x) => x.textContent.trim().startsWith(label));
       const control = l && (l.control || document.getElementById(l.htmlFor));
       if (control) { control.dataset.acc = label; return label; }
       for (const el of document.querySelectorAll("[aria-label]")) if (el.getAttribute("aria-label") === label) { el.dataset.acc = label; return label; }
       return null;`,
      label,
    );
    if (!id) throw new Error(`no field labelled "${label}"`);
    return this.find(`[data-acc="${CSS_escape(label)}"]`);
  }

  async byRole(role, name) {
    await this.script(
      `const [role, name] = args;
       const tag = { button: "button", link: "a", tab: "[role=tab]" }[role] ?? "[role=" + role + "]";
       const all = [...document.querySelectorAll(tag + ",[role=" + role + "]")];
       const el = all.find((e) => (e.getAttribute("aria-label") || e.textContent).trim() === name);
       if (!el) throw new Error("no " + role + " named " + name);
       el.dataset.accRole = name;`,
      role,
      name,
    );
    return this.find(`[data-acc-role="${CSS_escape(name)}"]`);
  }

  async type(element, text) {
    await this.wd("POST", `/element/${element}/clear`, {});
    await this.wd("POST", `/element/${element}/value`, { text });
  }

  click(element) {
    return this.wd("POST", `/element/${element}/click`, {});
  }

  // The program's connections on the private bus (it has more than one: its single-instance
  // name holds a connection of its own beside the one its windows and tray use).
  async programBusNames() {
    const pid = await this.programPid();
    const call = async (method, ...args) =>
      (
        await run(
          "gdbus",
          ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", `org.freedesktop.DBus.${method}`, ...args],
          { env: this.env, timeout: 5000 },
        )
      ).stdout;
    const names = [];
    for (const name of (await call("ListNames")).match(/:\d+\.\d+/g) ?? []) {
      const owner = await call("GetConnectionUnixProcessID", name).catch(() => "");
      if (owner.includes(`uint32 ${pid},`)) names.push(name);
    }
    if (!names.length) throw new Error("the program has no connection on the bus");
    return names;
  }

  // The labels of the tray menu as the tray host reads them (the indicator's exported menu), from
  // whichever of the program's connections exports it.
  async trayLines() {
    let failure;
    for (const name of await this.programBusNames()) {
      try {
        const { stdout } = await run(
          "gdbus",
          ["call", "--session", "--dest", name, "--object-path", "/org/ayatana/NotificationItem/quorval_tray/Menu", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']"],
          { env: this.env, timeout: 5000 },
        );
        return [...stdout.matchAll(/'label': <'((?:[^'\\]|\\.)*)'>/g)].map((m) => m[1]);
      } catch (e) {
        failure = e;
      }
    }
    throw failure;
  }

  // Answers the program's folder chooser as a user would: types the folder's path and confirms it.
  async chooseFolder(title, folder) {
    const id = await eventually(`the "${title}" dialog`, async () => {
      const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", title], { env: this.env, timeout: 5000 });
      return stdout.trim().split("\n")[0] || false;
    }, 20000, 200);
    await run("xdotool", ["windowactivate", "--sync", id], { env: this.env, timeout: 5000 });
    // Keys go through the X test extension to the focused dialog (GTK ignores synthetic events).
    // Out of the recent files (where a typed path is not followed), then the path into the location bar.
    await run("xdotool", ["key", "alt+Home"], { env: this.env, timeout: 5000 });
    await run("xdotool", ["key", "ctrl+l"], { env: this.env, timeout: 5000 });
    await run("xdotool", ["type", "--delay", "5", folder.replace(/\/$/, "")], { env: this.env, timeout: 20000 });
    // The first Return takes the chooser's completion, the next one chooses the folder; completion can
    // take a moment, so Return goes again until the dialog is gone.
    const open = async () =>
      (await run("xdotool", ["search", "--onlyvisible", "--name", title], { env: this.env, timeout: 5000 }).catch(() => ({ stdout: "" }))).stdout.trim() !== "";
    await eventually(`the "${title}" dialog to close`, async () => {
      if (!(await open())) return true;
      await run("xdotool", ["key", "Return"], { env: this.env, timeout: 5000 });
      return eventually("", async () => !(await open()), 700, 100).catch(() => false);
    }, 20000, 0);
  }

  // A steady sine tone played into the null sink for as long as this machine lives (48 kHz stereo,
  // 16-bit, paced by the sound server).
  playTone(hz) {
    const player = this.spawn("tone", "pacat", ["--playback", `--device=${this.sink}`, "--format=s16le", "--rate=48000", "--channels=2"], {
      stdin: null,
    });
    const second = Buffer.alloc(48000 * 4);
    for (let i = 0; i < 48000; i++) {
      const v = Math.round(Math.sin((2 * Math.PI * hz * i) / 48000) * 12000);
      second.writeInt16LE(v, i * 4);
      second.writeInt16LE(v, i * 4 + 2);
    }
    const feed = () => {
      if (!player.done && player.proc.stdin.write(second)) setImmediate(feed);
    };
    player.proc.stdin.on("drain", feed);
    player.proc.stdin.on("error", () => {});
    feed();
    return player;
  }

  // A command of the program, called as the page calls it.
  invoke(command, args = {}) {
    return this.script(`return await window.__QUORVAL_INTERNALS__.invoke(args[0], args[1]);`, command, args);
  }

  // Every secret the program keeps in the keyring, as stored (the page keeps its values as JSON text).
  async keyringSecrets() {
    const { stdout } = await run(
      "secret-tool",
      ["search", "--all", "--unlock", "xdg:schema", "ai.quorval.desktop.Credential"],
      { env: this.env, timeout: 10000 },
    );
    return [...stdout.matchAll(/^secret = (.*)$/gm)].map((m) => m[1]);
  }

  // Paths of the files under this machine's home and XDG folders whose bytes contain `text`, as
  // UTF-8 or as the UTF-16 the web engine's local storage keeps its values in.
  filesHolding(text) {
    const forms = [Buffer.from(text, "utf8"), Buffer.from(text, "utf16le")];
    const found = [];
    // The program runs meanwhile: an entry that went between the listing and the read is skipped.
    const walk = (dir) => {
      for (const e of list(dir)) {
        const p = join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else if (e.isFile()) {
          const bytes = readOrNothing(p);
          if (bytes && forms.some((f) => bytes.includes(f))) found.push(p);
        }
      }
    };
    for (const d of Object.values(this.dirs)) walk(d);
    return found;
  }

  // Every entry under this machine's home, XDG and runtime folders (links not followed), with its
  // permission bits: a Map from path to mode.
  entries() {
    const all = new Map();
    const walk = (dir) => {
      for (const e of list(dir)) {
        const p = join(dir, e.name);
        const st = lstatSync(p, { throwIfNoEntry: false });
        if (!st) continue;
        all.set(p, { mode: st.mode & 0o7777, kind: st.isDirectory() ? "folder" : st.isSymbolicLink() ? "link" : st.isSocket() ? "socket" : "file" });
        if (e.isDirectory()) walk(p);
      }
    };
    for (const d of Object.values(this.dirs)) walk(d);
    return all;
  }

  // A screenshot of the whole X screen (so the window frame shows) under the build folder.
  async screenshot(name = this.name) {
    mkdirSync(screenshotDir, { recursive: true });
    const path = join(screenshotDir, `${name}.png`);
    await run("import", ["-display", this.env.DISPLAY, "-window", "root", path], { timeout: 20000 });
    return path;
  }

  // Ends the session and every process this machine started, then removes its folder (kept when
  // QUORVAL_ACCEPTANCE_KEEP is set, for a look at the logs).
  async close() {
    if (this.session) {
      await this.#wd("DELETE", `/session/${this.session}`).catch(() => {});
      this.session = undefined;
    }
    for (const c of [...this.children].reverse()) await c.stop();
    if (this.service) await this.service.stop();
    if (!process.env.QUORVAL_ACCEPTANCE_KEEP) rmSync(this.root, { recursive: true, force: true });
  }

  // Every log this machine's processes wrote, for a failure message.
  logs() {
    const all = this.children.map((c) => [c.name, c.log()]);
    if (this.service) all.push(["stand-in", this.service.logText()]);
    return all.map(([name, text]) => `--- ${name}\n${text.slice(-4000)}`).join("\n");
  }
}

// A folder's entries, none when it went away.
function list(dir) {
  try {
    return readdirSync(dir, { withFileTypes: true });
  } catch {
    return [];
  }
}

function readOrNothing(file) {
  try {
    return readFileSync(file);
  } catch {
    return null;
  }
}

function CSS_escape(s) {
  return s.replace(/["\\]/g, "\\$&");
}

// One scenario on a fresh machine: `body(desktop)`; the screenshot is taken at its end whether it
// passed or not, and a failure carries every process's log.
export function scenario(test, title, screenshot, body, timeout = 180000) {
  test(title, { timeout }, async () => {
    const desktop = await Desktop.start(screenshot);
    try {
      await body(desktop);
    } catch (e) {
      throw new Error(`${e.stack}\n${desktop.logs()}`);
    } finally {
      await desktop.screenshot(screenshot).catch(() => {});
      await desktop.close();
    }
  });
}

// Signs in through the page as a user would, with the stand-in's printed account, and waits for the
// workspace.
export async function signIn(desktop) {
  await desktop.waitText("Welcome back", 30000);
  await desktop.type(await desktop.byLabel("Work email"), desktop.service.email);
  await desktop.type(await desktop.byLabel("Password"), desktop.service.password);
  await desktop.click(await desktop.byRole("button", "Sign in securely"));
  await eventually(
    "the workspace's main navigation",
    () => desktop.script(`return !!document.querySelector('nav[aria-label="Main navigation"]');`) || false,
    30000,
    200,
  );
}

// A one-page PDF whose text layer holds `lines`, as a word processor would save a short letter.
export function letterPdf(lines) {
  const esc = (t) => t.replace(/[\\()]/g, "\\$&");
  const content = `BT /F1 14 Tf 72 720 Td 18 TL ${lines.map((l) => `(${esc(l)}) '`).join(" ")} ET`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let pdf = "%PDF-1.4\n";
  const offsets = objects.map((o, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) pdf += `${String(o).padStart(10, "0")} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, "latin1");
}

// The main window as the X server and the window manager see it.
export async function mainWindow(desktop, title = "Quorval") {
  const env = desktop.env;
  const ids = (await run("xdotool", ["search", "--name", `^${title}$`], { env, timeout: 5000 }).catch(() => ({ stdout: "" }))).stdout
    .trim()
    .split("\n")
    .filter(Boolean);
  for (const id of ids) {
    const info = (await run("xwininfo", ["-id", id], { env, timeout: 5000 })).stdout;
    if (!info.includes("Map State: IsViewable")) continue;
    const active = (await run("xdotool", ["getactivewindow"], { env, timeout: 5000 }).catch(() => ({ stdout: "" }))).stdout.trim();
    return { id, viewable: true, active: active === id };
  }
  return { id: ids[0], viewable: false, active: false };
}

export const pickFolderTitle = "Choose a folder Quorval's bots may read";

// Signs in, waits for the device's gateway link and shares `folder` through the folder chooser the
// page opens. The grant's id.
export async function readyForDeviceWork(desktop, folder) {
  const service = await desktop.standIn();
  await desktop.launch();
  await signIn(desktop);
  const device = await eventually(
    "the device's gateway link",
    async () => (await service.get("/__stand-in/devices")).devices.find((d) => d.link?.up),
    30000,
    200,
  );
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const granted = desktop.invoke("worker_grant_folder");
  await desktop.chooseFolder(pickFolderTitle, folder);
  const grant = await granted;
  if (grant?.name !== folder.split("/").at(-1)) throw new Error(`the folder was not shared: ${JSON.stringify(grant)}`);
  return { service, device, grant };
}


// Debian's Chromium, headless, on a private profile folder. With `extension` it also loads that folder
// unpacked; without, it runs what the profile has installed. The flags keep it off the network; the
// sandbox is off only for root, who cannot have one.
export const chromiumBinary = process.env.QUORVAL_CHROMIUM ?? "/usr/bin/chromium";

export function startChromium(desktop, { userDataDir, extension, name = "chromium" }) {
  const args = [
    "--headless=new",
    `--user-data-dir=${userDataDir}`,
    ...(extension ? [`--load-extension=${extension}`] : []),
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-gpu",
    "--enable-logging=stderr",
    "about:blank",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return desktop.spawn(name, chromiumBinary, args);
}

export async function chromiumVersion() {
  const { stdout } = await promisify(execFile)(chromiumBinary, ["--version"], { timeout: 10000 });
  return stdout.trim();
}
