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
