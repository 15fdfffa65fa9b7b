import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { ConsultationsArea } from "./areas/consultations";
import { ScribeArea } from "./areas/scribe";
import { e2eSuite, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let consultations: ConsultationsArea | undefined;

const suite = e2eSuite();
beforeEach(async () => {
  ({ service, page } = suite);
  consultations ??= service.use(new ConsultationsArea());
  service.use(new ScribeArea());
  consultations.reset();
  await page.setViewportSize({ width: 800, height: 600 });
});

// Sixty characters with nowhere to break.
const longName = "Wolfeschlegelsteinhausenbergerdorffvoralternwarenge".padEnd(60, "x");

async function signIn(first = "Ada", last = "Lovelace") {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw", first_name: first, last_name: last });
  await seedSession(page, service.issueToken(user.id));
}

/** Boxes of the elements a selector finds, in the page's own pixels. */
const boxes = (selector: string) =>
  page.$$eval(selector, (els) => els.map((e) => ({ ...e.getBoundingClientRect().toJSON(), text: e.textContent ?? "" })));

/** Controls that end outside the window or the work area, or text fields squeezed below a usable width. */
const misplaced = () =>
  page.$$eval("main button, main a, main input, main select, main textarea", (els) =>
    els
      .filter((e) => (e as HTMLElement).offsetParent !== null)
      .map((e) => {
        const r = e.getBoundingClientRect();
        const main = document.querySelector("main.content")!;
        const area = main.getBoundingClientRect();
        const text = e instanceof HTMLInputElement && !["checkbox", "radio", "range"].includes(e.type);
        return { what: e.outerHTML.slice(0, 80), out: r.right > Math.min(innerWidth, area.right) + 0.5 || r.left < area.left - 0.5 || main.scrollWidth > main.clientWidth, narrow: text && r.width < 120 };
      })
      .filter((x) => x.out || x.narrow),
  );

describe("layout at 800×600", () => {
  it("KeepsAnUnbrokenSixtyCharacterNameInsideItsColumnAndTheSidebarFooter", async () => {
    await signIn(longName, longName);
    consultations!.addPatient({ full_name: longName });
    consultations!.addPatient({ full_name: "Grace Hopper" });
    await page.goto(service.origin + "/patients");
    await page.getByRole("row", { name: /Grace Hopper/ }).waitFor();

    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(800);
    const content = await page.$eval("main.content", (m) => ({ scroll: m.scrollWidth, client: m.clientWidth }));
    expect(content.scroll).toBeLessThanOrEqual(content.client);
    // The cell ends in an ellipsis and carries the whole name for hover.
    const cell = page.getByRole("cell", { name: new RegExp(longName) }).first();
    expect(await cell.getAttribute("title")).toBe(longName);

    const [sidebar] = await boxes("aside.sidebar");
    const [name] = await boxes(".account-name");
    expect(name.right).toBeLessThanOrEqual(sidebar.right);
    expect(await page.getByRole("button", { name: new RegExp(longName) }).first().getAttribute("title")).toContain(longName);
  });

  it("ShowsIconsWithTheirNamesWhenTheSidebarIsCollapsedAndKeepsEveryLinkInView", async () => {
    await signIn();
    await page.goto(service.origin + "/patients");
    const nav = page.getByRole("navigation", { name: "Main navigation" });
    await nav.waitFor();
    // Expanded, the last link sits above the footer, not behind it.
    const snippets = nav.getByRole("link", { name: "Snippets" });
    await snippets.scrollIntoViewIfNeeded();
    const [link] = await boxes('nav[aria-label="Main navigation"] a[href="/snippets"]');
    const [foot] = await boxes(".sidebar-foot");
    expect(link.bottom).toBeLessThanOrEqual(foot.top);

    await page.keyboard.press("Control+Backslash");
    await page.locator(".layout.collapsed").waitFor();
    const links = await page.$$eval('nav[aria-label="Main navigation"] a', (as) =>
      as.map((a) => ({ name: a.getAttribute("aria-label"), title: a.getAttribute("title"), text: a.textContent?.trim() ?? "", icon: !!a.querySelector("svg") })),
    );
    expect(links.length).toBeGreaterThan(3);
    for (const l of links) {
      expect(l.icon).toBe(true);
      expect(l.text).toBe(""); // no clipped label
      expect(l.title).toBe(l.name);
    }
    expect(links.map((l) => l.name)).toContain("Consultations");
    await page.getByRole("link", { name: "Patients" }).first().waitFor();
  });

  it("PutsTheScribeStartButtonInViewAndTheConsentBoxBesideItsLabel", async () => {
    await signIn();
    await page.goto(service.origin + "/scribe");
    const start = page.getByRole("button", { name: "Start consultation" });
    await start.waitFor();
    const box = (await start.boundingBox())!;
    expect(box.y + box.height).toBeLessThanOrEqual(600);

    const consent = page.getByRole("checkbox", { name: /Consent confirmed/ });
    const check = (await consent.boundingBox())!;
    const label = (await page.getByText("Consent confirmed").boundingBox())!;
    expect(check.width).toBeLessThan(30);
    expect(label.x - (check.x + check.width)).toBeLessThan(24);
    await consent.check();
    expect(await start.isEnabled()).toBe(true);
  });

  it.each([
    ["/consultations", page_ => page_.getByRole("button", { name: "New consultation" })],
    ["/settings", page_ => page_.getByRole("tabpanel").getByRole("textbox").first()],
    ["/consultations/c-layout", page_ => page_.getByRole("tablist", { name: "Consultation" })],
  ] as [string, (p: Page) => ReturnType<Page["getByRole"]>][])("KeepsEveryControlOf%sInsideTheWindow", async (route, landmark) => {
    await signIn();
    consultations!.addConsultation({ id: "c-layout", title: "Review of a long-standing cough" });
    consultations!.addConsultation({ id: "c-other", title: "Follow-up" });
    await page.goto(service.origin + route);
    await landmark(page).waitFor();
    expect(await misplaced()).toEqual([]);
  });
});
