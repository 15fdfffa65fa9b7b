// Every main screen, at the two window sizes a clinic's machines use: no serious accessibility
// violation, nothing past the window's right edge, no control lying over another, and a screenshot
// of each for a person to look through.
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { AgentArea } from "./areas/agent";
import { BotsArea } from "./areas/bots";
import { ChatArea } from "./areas/chat";
import { ConnectorsArea } from "./areas/connectors";
import { ConsultationsArea } from "./areas/consultations";
import { PracticeLibraryArea } from "./areas/practiceLibrary";
import { RoomsArea } from "./areas/rooms";
import { RoutinesArea } from "./areas/routines";
import { ScribeArea } from "./areas/scribe";
import { SkillsArea } from "./areas/skills";
import { TemplatesArea } from "./areas/templates";
import { WorkflowsArea } from "./areas/workflows";
import { WorkspaceArea } from "./areas/workspace";
import { e2eSuite, seedSession } from "./harness";
import { viewProblems } from "./screenChecks";
import type { ServiceStandIn } from "./standIn";

// Each size shows the other appearance, so both colour sets pass the checks without a third visit.
const sizes = [
  { width: 1280, height: 800, appearance: "dark" },
  { width: 800, height: 600, appearance: "light" },
] as const;

// A name with no break opportunity: it must be cut or wrapped, never push the page wider.
const longName = "Wolfeschlegelsteinhausenbergerdorffvoralternwarengewissenhaftschaferswessen".slice(0, 60);

interface Screen {
  name: string;
  path: string;
  signedIn: boolean;
  /** What the screen shows once its data is in. */
  ready: (page: Page) => Promise<unknown>;
}

const heading = (name: string | RegExp) => (page: Page) => page.getByRole("heading", { name }).first().waitFor();

const screens: Screen[] = [
  { name: "sign-in", path: "/", signedIn: false, ready: heading("Welcome back") },
  { name: "scribe", path: "/scribe", signedIn: true, ready: (p) => p.getByRole("main").getByRole("button").first().waitFor() },
  { name: "ask", path: "/navomer", signedIn: true, ready: (p) => p.getByRole("main").getByRole("textbox").first().waitFor() },
  { name: "plavex", path: "/plavex", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "workflows", path: "/plavex/workflows", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "integrations", path: "/plavex/connectors", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "approvals", path: "/plavex/approvals", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "workspace", path: "/plavex/workspace", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "practice-library", path: "/plavex/practice-library", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "routines", path: "/plavex/routines", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "skills", path: "/plavex/skills", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "team-map", path: "/plavex/team-map", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "consultations", path: "/consultations", signedIn: true, ready: (p) => p.getByText(longName).first().waitFor() },
  { name: "patients", path: "/patients", signedIn: true, ready: (p) => p.getByRole("row", { name: new RegExp(longName) }).waitFor() },
  { name: "templates", path: "/templates", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "snippets", path: "/snippets", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "settings", path: "/settings", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
  { name: "mic-check", path: "/diagnostics/mic", signedIn: true, ready: (p) => p.getByRole("main").getByRole("heading").first().waitFor() },
];

let service: ServiceStandIn;
let page: Page;
let consultations: ConsultationsArea;
const suite = e2eSuite();
let installed = false;

beforeEach(() => {
  ({ service, page } = suite);
  if (!installed) {
    installed = true;
    consultations = service.use(new ConsultationsArea());
    for (const area of [new AgentArea(), new BotsArea(), new ChatArea(), new ConnectorsArea(), new PracticeLibraryArea(), new RoomsArea(), new RoutinesArea(), new ScribeArea(), new SkillsArea(), new TemplatesArea(), new WorkflowsArea(), new WorkspaceArea()])
      service.use(area);
  }
});

async function prepare(screen: Screen) {
  if (!screen.signedIn) return;
  const user = service.addUser({ email: "ada@clinic.test", password: "pw", first_name: longName, last_name: "Lovelace" });
  const patient = consultations.addPatient({ full_name: longName, identifier: "943 476 5919", date_of_birth: "1980-02-03" });
  consultations.addPatient({ full_name: "Grace Hopper" });
  consultations.addConsultation({ title: `Review with ${longName}`, patient_id: patient.id, patient_name: longName, total_audio_seconds: 640 });
  await seedSession(page, service.issueToken(user.id));
  // A returning user: the first-visit tour would lie over the screen on purpose.
  await page.addInitScript((id) => localStorage.setItem(`quorval:tour:team:${id}`, JSON.stringify({ status: "done", seen: [], at: "2026-12-01T09:00:00Z" })), user.id);
}

describe("main screens", () => {
  it.each(screens)("$name is accessible and holds its layout at both window sizes", async (screen) => {
    await prepare(screen);
    const problems: string[] = [];
    for (const size of sizes) {
      await page.setViewportSize({ width: size.width, height: size.height });
      await page.evaluate((appearance) => localStorage.setItem("quorval:appearance", appearance), size.appearance);
      await page.goto(service.origin + screen.path);
      await screen.ready(page);
      problems.push(...(await viewProblems(page, screen.name, size.appearance)));
    }
    expect(problems).toEqual([]);
  });
});

/**
 * Runs in the page on the focused control: its ring (outline, else a box shadow) and how the ring's
 * colour stands against what it is drawn over — the control itself when the ring sits inside it,
 * else the nearest painted background around it.
 */
function focusRing(): { name: string; width: number; contrast: number } | null {
  const el = document.activeElement as HTMLElement | null;
  if (!el || el === document.body) return null;
  const rgb = (c: string) => {
    const m = /rgba?\(([\d.]+)[, ]+([\d.]+)[, ]+([\d.]+)(?:[,/ ]+([\d.]+))?/.exec(c);
    return m ? { r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4] } : null;
  };
  const lum = (c: { r: number; g: number; b: number }) => {
    const f = (v: number) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const s = getComputedStyle(el);
  let width = s.outlineStyle !== "none" ? parseFloat(s.outlineWidth) : 0;
  let colour = rgb(s.outlineColor);
  const inside = parseFloat(s.outlineOffset) < 0;
  if (!width && s.boxShadow !== "none") {
    const m = /(rgba?\([^)]*\))\s+0px\s+0px\s+0px\s+([\d.]+)px/.exec(s.boxShadow);
    if (m) ({ width, colour } = { width: parseFloat(m[2]), colour: rgb(m[1]) });
  }
  let behind: { r: number; g: number; b: number } = { r: 15, g: 17, b: 21 };
  for (let a: Element | null = inside ? el : el.parentElement; a; a = a.parentElement) {
    const c = rgb(getComputedStyle(a).backgroundColor);
    if (c && c.a > 0.5) {
      behind = c;
      break;
    }
  }
  const name = (el.getAttribute("aria-label") ?? el.textContent ?? el.tagName).trim().slice(0, 40);
  if (!width || !colour || colour.a === 0) return { name, width: 0, contrast: 0 };
  const [hi, lo] = [lum(colour), lum(behind)].sort((x, y) => y - x);
  return { name, width, contrast: (hi + 0.05) / (lo + 0.05) };
}

describe("keyboard and window", () => {
  it("ShowsAVisibleFocusRingOnEveryControlReachedByTab", async () => {
    const weak: string[] = [];
    for (const screen of [screens[0], screens.find((x) => x.name === "patients")!]) {
      await prepare(screen);
      await page.goto(service.origin + screen.path);
      await screen.ready(page);
      const seen = new Set<string>();
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press("Tab");
        const ring = await page.evaluate(focusRing);
        if (!ring || seen.has(ring.name)) continue;
        seen.add(ring.name);
        if (ring.width < 2 || ring.contrast < 3) weak.push(`${screen.name}: "${ring.name}" ring ${ring.width}px at ${ring.contrast.toFixed(2)}:1`);
      }
      expect(seen.size).toBeGreaterThan(5);
    }
    expect(weak).toEqual([]);
  });

  it("SkipsToTheScreenTitlesEachRouteAndLabelsShortcutsForThisPlatform", async () => {
    await prepare(screens[1]);
    await page.goto(service.origin + "/patients");
    await page.getByRole("row", { name: new RegExp(longName) }).waitFor();
    expect(await page.title()).toBe("Patients · Quorval");

    // The first Tab offers the skip link, shown on screen; following it puts the next Tab in the screen.
    await page.keyboard.press("Tab");
    const skip = page.getByRole("link", { name: "Skip to main content" });
    expect(await skip.evaluate((el) => el === document.activeElement)).toBe(true);
    const box = (await skip.boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(0);
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => !!document.activeElement?.closest("main") && document.activeElement !== document.querySelector("main"))).toBe(true);

    await page.getByRole("navigation", { name: "Main navigation" }).getByRole("link", { name: "Consultations" }).click();
    await page.waitForFunction(() => document.title === "Consultations · Quorval");
    await page.getByRole("navigation", { name: "Main navigation" }).getByRole("link", { name: "Ask Quorval" }).click();
    await page.waitForFunction(() => document.title === "Ask Quorval · Quorval");
    const newChat = page.getByRole("button", { name: /^New conversation/ });
    expect(await newChat.locator("kbd").textContent()).toBe("Ctrl+N");
    expect(await page.evaluate(() => document.body.innerText.includes("⌘"))).toBe(false);

    await page.goto(service.origin + "/diagnostics/mic");
    await page.getByRole("note").getByText("A diagnostic for support, not part of clinical work.", { exact: false }).waitFor();
    expect(await page.title()).toBe("Microphone check (diagnostic) · Quorval");
  });
});
