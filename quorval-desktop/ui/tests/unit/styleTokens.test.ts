import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

// A colour token that one appearance lacks silently paints that appearance with the fallback (or
// nothing), as the rooms' chat once was in the dark: every `var(--…)` a sheet uses must be set in
// the dark tokens (`:root`) and in the light ones (its own block over `:root`).
const src = join(__dirname, "../../src");

function sheets(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sheets(path);
    return name.endsWith(".css") ? [path] : [];
  });
}

function block(css: string, head: string): string {
  const at = css.indexOf(`${head} {`);
  if (at < 0) return "";
  return css.slice(at, css.indexOf("}", at));
}

const declared = (css: string) => new Set([...css.matchAll(/(?:^|[\s;{])(--[\w-]+)\s*:/g)].map((m) => m[1]));

export function undefinedTokens(files: { name: string; css: string }[], tokens: string): string[] {
  const dark = declared(block(tokens, ":root"));
  const light = new Set([...dark, ...declared(block(tokens, '.app-root[data-appearance="light"]'))]);
  const faults: string[] = [];
  for (const { name, css } of files) {
    for (const m of css.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/var\(\s*(--[\w-]+)/g)) {
      const token = m[1];
      if (!dark.has(token)) faults.push(`${name}: ${token} is not set in the dark appearance`);
      if (!light.has(token)) faults.push(`${name}: ${token} is not set in the light appearance`);
    }
  }
  return [...new Set(faults)];
}

describe("appearance tokens", () => {
  const tokens = `:root { --panel: #000; --text: #fff; } .app-root[data-appearance="light"] { --panel: #fff; }`;
  it.each([
    [".a { background: var(--panel); color: var(--text) }", []],
    [".a { background: var(--surface-2, #f4f4f4) }", ["--surface-2 is not set in the dark", "--surface-2 is not set in the light"]],
    ["/* var(--gone) */ .a { color: var(--text) }", []],
  ])("judges %s", (css, expected) => {
    const faults = undefinedTokens([{ name: "x.css", css }], tokens);
    expect(faults.length).toBe(expected.length);
    expected.forEach((e, i) => expect(faults[i]).toContain(e));
  });

  it("finds every token each sheet uses set in both appearances", () => {
    const tokens = readFileSync(join(src, "styles.css"), "utf8");
    const files = sheets(src).map((path) => ({ name: relative(src, path), css: readFileSync(path, "utf8") }));
    expect(undefinedTokens(files, tokens)).toEqual([]);
  });
});

// Contrast of text. Every rule that sets a text colour is measured against what it is drawn on: its
// own background, else the background of a rule for one of its ancestors (a prefix of its
// selector), else each of the page's surfaces. Tokens are resolved in each appearance; a
// translucent colour is laid over what lies below it, and a rule's opacity fades its text.
type Rgba = [number, number, number, number];
type Tokens = Map<string, string>;

function tokenSets(css: string): { dark: Tokens; light: Tokens } {
  const read = (text: string) => new Map([...text.matchAll(/(--[\w-]+)\s*:\s*([^;]+)/g)].map((m) => [m[1], m[2].trim()]));
  const dark = read(block(css, ":root"));
  const light = new Map([...dark, ...read(block(css, '.app-root[data-appearance="light"]'))]);
  return { dark, light };
}

function splitArgs(text: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let cur = "";
  for (const ch of text) {
    if (ch === "(") depth++;
    if (ch === ")") depth--;
    if (ch === "," && depth === 0) {
      out.push(cur.trim());
      cur = "";
    } else cur += ch;
  }
  out.push(cur.trim());
  return out;
}

const over = (top: Rgba, below: Rgba): Rgba => {
  const a = top[3];
  return [top[0] * a + below[0] * (1 - a), top[1] * a + below[1] * (1 - a), top[2] * a + below[2] * (1 - a), 1];
};

/** A colour value as RGBA, resolving tokens; null for what is no colour (transparent, inherit, a gradient). */
export function parseColour(value: string, tokens: Tokens, depth = 0): Rgba | null {
  const v = value.trim().replace(/\s*!important$/, "");
  if (depth > 10) return null;
  const ref = /^var\(\s*(--[\w-]+)\s*(?:,\s*([\s\S]+))?\)$/.exec(v);
  if (ref) {
    const set = tokens.get(ref[1]);
    if (set !== undefined) return parseColour(set, tokens, depth + 1);
    return ref[2] ? parseColour(ref[2], tokens, depth + 1) : null;
  }
  const hex = /^#([0-9a-f]{3,8})$/i.exec(v);
  if (hex) {
    let h = hex[1];
    if (h.length === 3 || h.length === 4) h = [...h].map((c) => c + c).join("");
    const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return [n(0), n(2), n(4), h.length === 8 ? n(6) / 255 : 1];
  }
  const fn = /^rgba?\(([^)]*)\)$/i.exec(v);
  if (fn) {
    const parts = fn[1].split(/[\s,/]+/).filter(Boolean);
    const alpha = parts[3] === undefined ? 1 : parts[3].endsWith("%") ? parseFloat(parts[3]) / 100 : parseFloat(parts[3]);
    return [parseFloat(parts[0]), parseFloat(parts[1]), parseFloat(parts[2]), alpha];
  }
  const mix = /^color-mix\(\s*in srgb\s*,([\s\S]*)\)$/i.exec(v);
  if (mix) {
    const [a, b] = splitArgs(mix[1]);
    const pa = /^([\s\S]*?)\s+([\d.]+)%$/.exec(a);
    const ca = parseColour(pa ? pa[1] : a, tokens, depth + 1);
    const cb = b === "transparent" ? ([0, 0, 0, 0] as Rgba) : parseColour(b, tokens, depth + 1);
    if (!ca || !cb) return null;
    const p = pa ? parseFloat(pa[2]) / 100 : 0.5;
    const alpha = ca[3] * p + cb[3] * (1 - p);
    if (alpha === 0) return [0, 0, 0, 0];
    const ch = (i: number) => (ca[i] * ca[3] * p + cb[i] * cb[3] * (1 - p)) / alpha;
    return [ch(0), ch(1), ch(2), alpha];
  }
  if (v === "#fff" || v === "white") return [255, 255, 255, 1];
  if (v === "black") return [0, 0, 0, 1];
  return null;
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(fg: Rgba, bg: Rgba): number {
  const a = luminance(fg);
  const b = luminance(bg);
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

interface Rule {
  file: string;
  selector: string;
  decls: Map<string, string>;
}

/** The style rules of a sheet, with those inside @media and @supports blocks; keyframes are left out. */
export function rulesOf(file: string, css: string): Rule[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const out: Rule[] = [];
  const re = /([^{}]+)\{([^{}]*)\}/g;
  let inKeyframes = 0;
  for (const m of text.matchAll(re)) {
    const head = m[1].trim();
    const before = text.slice(0, m.index);
    inKeyframes = (before.match(/@keyframes[^{]*\{/g) ?? []).length;
    const selector = head.replace(/^@(media|supports|container)[^{]*\{\s*/, "").trim();
    if (/^(from|to|\d+%)/.test(selector) || selector.startsWith("@")) continue;
    if (inKeyframes && /^(from|to|[\d.]+%)(\s*,\s*(from|to|[\d.]+%))*$/.test(selector)) continue;
    const decls = new Map([...m[2].matchAll(/([\w-]+)\s*:\s*([^;]+)/g)].map((d) => [d[1].trim(), d[2].trim()]));
    out.push({ file, selector, decls });
  }
  return out;
}

const backgroundOf = (r: Rule) => r.decls.get("background-color") ?? r.decls.get("background");

function isLarge(r: Rule): boolean {
  const size = parseFloat(r.decls.get("font-size") ?? "");
  const weight = r.decls.get("font-weight") ?? "";
  const bold = weight === "bold" || parseInt(weight, 10) >= 700;
  return size >= 24 || (size >= 18.66 && bold);
}

// A maker's own mark keeps its maker's colour (logos are outside the contrast rule).
const brandMarks = new Set([".g-mark"]);

// Filled surfaces that carry secondary text drawn in `--muted` (a message's time and its actions):
// the token as each surface sets it must hold on the surface.
const mutedSurfaces = [".session-msg.user", ".bot-item.user"];

export function contrastFaults(rules: Rule[], tokenCss: string): string[] {
  const appearances = Object.entries(tokenSets(tokenCss));
  const faults: string[] = [];
  for (const [name, tokens] of appearances) {
    const surfaces = ["--bg", "--panel", "--panel-2"].map((t) => parseColour(`var(${t})`, tokens)!);
    const page = surfaces[0];
    const measure = (where: string, fgValue: string, bgValue: string | null, opacity: number, min: number, rowTokens: Tokens) => {
      const fgRaw = parseColour(fgValue, rowTokens);
      if (!fgRaw) return;
      const below = bgValue ? parseColour(bgValue, rowTokens) : null;
      const grounds = below && below[3] > 0 ? [below[3] < 1 ? over(below, page) : below] : surfaces;
      for (const ground of grounds) {
        const bgSolid = ground[3] < 1 ? over(ground, page) : ground;
        const fg = over([fgRaw[0], fgRaw[1], fgRaw[2], fgRaw[3] * opacity], bgSolid);
        const ratio = contrast(fg, bgSolid);
        if (ratio < min - 0.005) faults.push(`${where} (${fgValue} on ${bgValue ?? "the page"}, ${name}): ${ratio.toFixed(2)}:1`);
      }
    };
    for (const rule of rules) {
      if (brandMarks.has(rule.selector)) continue;
      const colour = rule.decls.get("color");
      if (!colour || /^(inherit|currentcolor|transparent|unset|initial)$/i.test(colour)) continue;
      const own = backgroundOf(rule);
      let ground: string | null = own && parseColour(own, tokens) ? own : null;
      // Locals a rule sets (a filled surface redefining --muted) apply to its own colours.
      const local = new Map(tokens);
      for (const [k, v] of rule.decls) if (k.startsWith("--")) local.set(k, v);
      if (!ground) {
        for (const sel of rule.selector.split(",").map((s) => s.trim())) {
          const parts = sel.split(/\s+(?:>\s*)?/);
          for (let n = parts.length - 1; n > 0 && !ground; n--) {
            const prefix = parts.slice(0, n).join(" ");
            const host = rules.find((r) => r.selector.split(",").map((s) => s.trim()).includes(prefix) && backgroundOf(r) && parseColour(backgroundOf(r)!, tokens));
            if (host) {
              ground = backgroundOf(host)!;
              for (const [k, v] of host.decls) if (k.startsWith("--") && !rule.decls.has(k)) local.set(k, v);
            }
          }
        }
      }
      const opacity = Math.min(1, parseFloat(rule.decls.get("opacity") ?? "1") || 1);
      measure(`${rule.file}: ${rule.selector}`, colour, ground, opacity, isLarge(rule) ? 3 : 4.5, local);
    }
    for (const surface of mutedSurfaces) {
      const host = rules.find((r) => r.selector.split(",").map((s) => s.trim()).includes(surface));
      if (!host) continue;
      const local = new Map(tokens);
      for (const [k, v] of host.decls) if (k.startsWith("--")) local.set(k, v);
      measure(`${host.file}: ${surface} --muted`, "var(--muted)", backgroundOf(host) ?? null, 1, 4.5, local);
    }
  }
  return [...new Set(faults)];
}

describe("contrast of text in both appearances", () => {
  const tokens = `:root { --bg: #0f1115; --panel: #171a21; --panel-2: #1e222b; --text: #e9ecf2; --muted: #9aa3b2; --accent: #3a6ae8; }
    .app-root[data-appearance="light"] { --bg: #f5f6f8; --panel: #fff; --panel-2: #f0f2f5; --text: #151821; --muted: #5b6474; }`;
  it.each([
    ["text on the page", ".a { color: var(--text) }", 0],
    ["a fixed light colour unreadable in the light appearance", ".a { color: #9aa3b2 }", 3],
    ["faded text", ".a { color: var(--muted); opacity: .5 }", 6],
    ["white on its own fill", ".a { background: var(--accent); color: #fff }", 0],
    ["a child on its parent's fill", ".a { background: #f5f6f8; color: #151821 } .a .b { color: #9aa3b2 }", 2],
    ["grey body text on the light surfaces", ".a { color: #8a8a8a; font-size: 14px }", 3],
    ["the same grey as a large heading", ".a { color: #8a8a8a; font-size: 24px }", 0],
    ["secondary text left dark on a filled bubble", ".session-msg.user { background: var(--accent); color: #fff }", 2],
    ["a bubble that sets its own secondary tone", ".session-msg.user { background: var(--accent); color: #fff; --muted: #fff }", 0],
  ])("%s", (_what, css, count) => {
    expect(contrastFaults(rulesOf("x.css", css), tokens)).toHaveLength(count);
  });

  it("measures ratios as the guidelines do", () => {
    expect(contrast([255, 255, 255, 1], [0, 0, 0, 1])).toBeCloseTo(21, 5);
    expect(contrast([0x9a, 0xa3, 0xb2, 1], [0x3a, 0x6a, 0xe8, 1])).toBeCloseTo(1.87, 1);
  });

  it("finds every text colour of every sheet readable where it is drawn", () => {
    const tokenCss = readFileSync(join(src, "styles.css"), "utf8");
    const rules = sheets(src).flatMap((path) => rulesOf(relative(src, path), readFileSync(path, "utf8")));
    expect(contrastFaults(rules, tokenCss)).toEqual([]);
  });
});
