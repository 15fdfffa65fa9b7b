import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";
import { DesktopStandIn } from "./desktopStandIn";
import { ServiceStandIn } from "./standIn";

export const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
// Its own build folder: dist/ stays the release build that the desktop embeds. QUORVAL_E2E_DIST
// points a second run at another build while one is going.
export const distDir = process.env.QUORVAL_E2E_DIST ?? join(uiDir, "dist-e2e");

export function e2eSetting(name: string): string {
  const line = readFileSync(join(uiDir, ".env.e2e"), "utf8")
    .split("\n")
    .find((l) => l.startsWith(name + "="));
  return line ? line.slice(name.length + 1).trim() : "";
}

// Chromium's headless shell draws the same pages with the same engine as the whole browser in its
// headless mode, in about a quarter less processor time (two of the suite's files, 38 tests: 165-177
// CPU-s against 216-232); the whole browser stands in where the shell is not installed.
const headlessShell = "/usr/bin/chromium-headless-shell";
const defaultChromium = existsSync(headlessShell) ? headlessShell : "/usr/bin/chromium";

/** A fresh Chromium with its own profile folder; `close` removes both. */
export async function openBrowser(): Promise<{ context: BrowserContext; page: Page; close(): Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), "quorval-ui-e2e-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? defaultChromium,
    headless: true,
    timeout: 30000,
    viewport: { width: 1280, height: 800 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(10000);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function startService(): Promise<ServiceStandIn> {
  const service = new ServiceStandIn(distDir);
  await service.start();
  return service;
}

/** The desktop program's stand-in, with the build's Google client and `email` as the Google account. */
export function desktopStandIn(service: ServiceStandIn, email: string): DesktopStandIn {
  return new DesktopStandIn(service, {
    clientId: e2eSetting("VITE_GOOGLE_CLIENT_ID"),
    email,
  });
}

/**
 * Starts the page's next load signed in with `token`, as a launch after an earlier sign-in would;
 * with `tourDismissedFor`, that clinician has already dismissed the team tour, which would cover
 * the rail (it has its own tests).
 */
export async function seedSession(page: Page, token: string, options: { tourDismissedFor?: string } = {}): Promise<void> {
  await page.addInitScript(
    ({ value, tourUser }) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("quorval:browser-store:session_token", JSON.stringify(value));
        if (tourUser) localStorage.setItem(`quorval:tour:team:${tourUser}`, JSON.stringify({ status: "dismissed", seen: [] }));
        sessionStorage.setItem("seeded", "1");
      }
    },
    { value: token, tourUser: options.tourDismissedFor ?? null },
  );
}

/** Polls `check` until it is true or the deadline passes. */
export async function eventually(check: () => boolean | Promise<boolean>, ms = 10000, what = "condition"): Promise<void> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/**
 * One Chromium with a fresh profile and one service stand-in for the file; every test gets a new tab
 * and an empty store. Call at the top of a file: its hooks run before the file's own.
 */
export function e2eSuite(): { readonly service: ServiceStandIn; readonly page: Page } {
  let service: ServiceStandIn | undefined;
  let browser: Awaited<ReturnType<typeof openBrowser>> | undefined;
  let page: Page | undefined;
  beforeAll(async () => {
    service = await startService();
    browser = await openBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await service?.stop();
  });
  beforeEach(async () => {
    page = await browser!.context.newPage();
    // QUORVAL_E2E_SLOWDOWN=N runs every page's processor N times slower: a way to find the waits
    // that only hold on a fast computer before a busy one does.
    const slowdown = Number(process.env.QUORVAL_E2E_SLOWDOWN ?? 1);
    if (slowdown > 1) await (await browser!.context.newCDPSession(page)).send("Emulation.setCPUThrottlingRate", { rate: slowdown });
    await page.goto(service!.origin + "/__blank");
    await page.evaluate(() => localStorage.clear());
    service!.reset();
  });
  afterEach(async () => {
    await page?.close();
  });
  return {
    get service() {
      return service!;
    },
    get page() {
      return page!;
    },
  };
}
