import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { ConsultationsArea } from "./areas/consultations";
import { PracticeLibraryArea } from "./areas/practiceLibrary";
import { ScribeArea } from "./areas/scribe";
import { SkillsArea } from "./areas/skills";
import { e2eSuite, eventually, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let consultations: ConsultationsArea | undefined;
let skills: SkillsArea | undefined;
let library: PracticeLibraryArea | undefined;
let scribe: ScribeArea | undefined;

const suite = e2eSuite();
beforeEach(async () => {
  ({ service, page } = suite);
  consultations ??= service.use(new ConsultationsArea());
  scribe ??= service.use(new ScribeArea());
  skills ??= service.use(new SkillsArea());
  library ??= service.use(new PracticeLibraryArea());
  consultations.reset();
  skills.reset();
  library.reset();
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

    // A compact window shows the sidebar as icons; expanded, the name stays inside its footer.
    await page.keyboard.press("Control+Backslash");
    await page.locator(".layout:not(.collapsed)").waitFor();
    const [sidebar] = await boxes("aside.sidebar");
    const [name] = await boxes(".account-name");
    expect(name.right).toBeLessThanOrEqual(sidebar.right);
    expect(await page.getByRole("button", { name: new RegExp(longName) }).first().getAttribute("title")).toContain(longName);
  });

  it("ShowsTheSidebarAsIconsOnACompactWindowWithEveryLinkInViewAndRoomForTheScreen", async () => {
    await signIn();
    await page.goto(service.origin + "/patients");
    const nav = page.getByRole("navigation", { name: "Main navigation" });
    await nav.waitFor();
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
    // Every link shows above the footer without scrolling the list.
    const inView = async () => {
      const [link] = await boxes('nav[aria-label="Main navigation"] a[href="/snippets"]');
      const [foot] = await boxes(".sidebar-foot");
      return link.bottom <= foot.top;
    };
    expect(await inView()).toBe(true);
    const [content] = await boxes("main.content");
    expect(content.width).toBeGreaterThanOrEqual(600);

    // Expanding it here is for now: the stored choice stays as it was.
    await page.keyboard.press("Control+Backslash");
    await page.locator(".layout:not(.collapsed)").waitFor();
    await nav.getByRole("link", { name: "Snippets" }).scrollIntoViewIfNeeded();
    expect(await inView()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("quorval:sidebar-collapsed"))).toBeNull();
    await page.keyboard.press("Control+Backslash");
    await page.locator(".layout.collapsed").waitFor();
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

  it.each([
    ["/consultations/c-layout", "Consultation", "Transcript", "Notes", "transcript"],
    ["/settings", "Settings", "Vault", "Permissions", "logins"],
  ])("KeepsTheChosenTabOf%sInTheAddressSoBackReturnsToIt", async (route, list, first, second, param) => {
    await signIn();
    consultations!.addConsultation({ id: "c-layout", title: "Review of a long-standing cough" });
    await page.goto(service.origin + route);
    const tabs = page.getByRole("tablist", { name: list });
    await tabs.getByRole("tab", { name: new RegExp(`^${first}`) }).click();
    await page.waitForURL((u) => u.searchParams.get("tab") === param);
    await tabs.getByRole("tab", { name: new RegExp(`^${second}`) }).click();
    await page.waitForURL((u) => u.searchParams.get("tab") !== param);
    await page.goBack();
    await page.waitForURL((u) => u.searchParams.get("tab") === param);
    // The address changes before the screen draws the tab it names.
    await tabs.getByRole("tab", { name: new RegExp(`^${first}`), selected: true }).waitFor();
    await page.reload();
    expect(await page.getByRole("tablist", { name: list }).getByRole("tab", { name: new RegExp(`^${first}`) }).getAttribute("aria-selected")).toBe("true");
  });

  it.each([
    ["AsIcons", false],
    ["Expanded", true],
  ])("KeepsTheRecordListsAndTheScribeCardWholeWithTheSidebar%s", async (_name, expand) => {
    await signIn();
    consultations!.addPatient({ full_name: longName, identifier: "MRN-448812" });
    consultations!.addConsultation({ id: "c1", title: "Review of a long-standing cough" });
    const open = async (route: string) => {
      await page.goto(service.origin + route);
      await page.locator(".layout.collapsed").waitFor();
      if (expand) {
        await page.keyboard.press("Control+Backslash");
        await page.locator(".layout:not(.collapsed)").waitFor();
      }
    };
    const right = async () => (await boxes("main.content"))[0].right;

    await open("/consultations");
    for (const name of ["Duration", "Actions"]) {
      const head = (await page.getByRole("columnheader", { name }).boundingBox())!;
      expect(head.x + head.width).toBeLessThanOrEqual(await right());
    }
    expect(await misplaced()).toEqual([]);

    await open("/patients");
    const mrn = page.getByRole("cell", { name: "MRN-448812", exact: true });
    await mrn.waitFor();
    expect(await mrn.locator(".cell-trunc-text").evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);

    await open("/scribe");
    await page.getByRole("button", { name: /^Patient No patient linked/ }).click();
    const option = page.getByRole("option", { name: new RegExp(longName) });
    const box = (await option.boundingBox())!;
    expect(box.height).toBeGreaterThan(20);
    expect(box.x + box.width).toBeLessThanOrEqual(await right());
    await option.click();
    await page.getByRole("button", { name: new RegExp(`^Patient ${longName}`) }).waitFor();
    expect(await misplaced()).toEqual([]);
    const start = (await page.getByRole("button", { name: "Start consultation" }).boundingBox())!;
    expect(start.x + start.width).toBeLessThanOrEqual(await right());
  });

  it("ShowsTheSkillsReadyToReviewBadgeInReadableColours", async () => {
    await signIn();
    skills!.draftList = [{ id: "d1", name: "Book a flu jab", status: "ready", updatedAt: "2026-12-10T10:00:00Z", kind: "new" }];
    await page.goto(service.origin + "/plavex/skills");
    const badge = page.getByText("Ready to review");
    await badge.waitFor();
    // The text against what is painted behind it, layer by layer up to the page.
    const ratio = await badge.evaluate((el) => {
      const parse = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number).concat(1).slice(0, 4);
      const over = (top: number[], under: number[]) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
      const layers: number[][] = [];
      for (let e: Element | null = el; e; e = e.parentElement) layers.push(parse(getComputedStyle(e).backgroundColor));
      const bg = layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255, 1]);
      const fg = over(parse(getComputedStyle(el).color), bg);
      const lum = (c: number[]) =>
        [0, 1, 2].map((i) => c[i] / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
      const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      return (a + 0.05) / (b + 0.05);
    });
    expect(ratio).toBeGreaterThanOrEqual(4.5);
  });

  it("ClosesThePlavexRailSoTheComposerHasRoomAndDrawsItsLesserActionsAsButtons", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw", first_name: "Ada", last_name: "Lovelace" });
    // The team tour would cover the rail; it has its own tests.
    await page.addInitScript((id) => localStorage.setItem(`quorval:tour:team:${id}`, JSON.stringify({ status: "dismissed", seen: [] })), user.id);
    await seedSession(page, service.issueToken(user.id));
    await page.goto(service.origin + "/plavex");
    await page.getByRole("heading", { name: "What shall we work on?" }).waitFor();
    const rail = page.getByRole("complementary", { name: "Plavex" });
    await rail.getByRole("button", { name: "Expand Plavex rail" }).waitFor();
    const [main] = await boxes(".ws-main");
    expect(main.width).toBeGreaterThanOrEqual(600);
    expect(await misplaced()).toEqual([]);

    // Each lesser action and suggestion has an outline that stands out from the card (3:1, as a
    // control's boundary must), not only words.
    const composer = page.getByRole("region", { name: "Composer" });
    await composer.getByLabel("What should Quorval do?").fill("Book a review");
    const controls = [
      composer.locator("label", { hasText: "Attach files" }),
      composer.getByRole("button", { name: "Let this task run in the background." }),
      ...(await composer.getByLabel("Suggestions").getByRole("button").all()),
    ];
    expect(controls.length).toBeGreaterThan(2);
    for (const control of controls) {
      const outline = await control.evaluate((el) => {
        const parse = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number).concat(1).slice(0, 4);
        const over = (top: number[], under: number[]) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
        const layers: number[][] = [];
        for (let e: Element | null = el.parentElement; e; e = e.parentElement) layers.push(parse(getComputedStyle(e).backgroundColor));
        const bg = layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255, 1]);
        const style = getComputedStyle(el);
        const edge = over(parse(style.borderTopColor), bg);
        const lum = (c: number[]) =>
          [0, 1, 2].map((i) => c[i] / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
        const [a, b] = [lum(edge), lum(bg)].sort((x, y) => y - x);
        return { width: parseFloat(style.borderTopWidth), style: style.borderTopStyle, ratio: (a + 0.05) / (b + 0.05), text: el.textContent };
      });
      expect(outline.width, outline.text!).toBeGreaterThanOrEqual(1);
      expect(outline.style, outline.text!).toBe("solid");
      expect(outline.ratio, outline.text!).toBeGreaterThanOrEqual(3);
    }

    // Opened here, the rail is open for now: the stored choice stays as it was.
    const stored = () => page.evaluate(() => localStorage.getItem("quorval:team-ui"));
    const before = await stored();
    await rail.getByRole("button", { name: "Expand Plavex rail" }).click();
    await rail.getByRole("link", { name: "New task" }).waitFor();
    expect(await stored()).toBe(before);
    await rail.getByRole("button", { name: "Collapse Plavex rail" }).click();
    await rail.getByRole("button", { name: "Expand Plavex rail" }).waitFor();

    // A wide window shows the rail as stored (open unless the user closed it).
    await page.setViewportSize({ width: 1280, height: 800 });
    await rail.getByRole("link", { name: "New task" }).waitFor();
  });

  it("KeepsThePracticeLibrarySearchWideBesideTheSettingList", async () => {
    await signIn();
    library!.library = { teams_enabled: true, workflow_count: 0, teams: [] };
    for (const size of [{ width: 800, height: 600 }, { width: 1280, height: 800 }]) {
      await page.setViewportSize(size);
      await page.goto(service.origin + "/plavex/practice-library");
      const search = page.getByLabel("Search teams, workflows or roles");
      await search.waitFor();
      expect((await search.boundingBox())!.width).toBeGreaterThanOrEqual(200);
    }
  });
});

describe("the outage banner", () => {
  it("KeepsTheAskScreensLastLineInViewWhileTheBannerShows", async () => {
    await signIn();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(service.origin + "/navomer");
    const last = page.getByText("Quorval can make mistakes. Verify critical clinical information.");
    await last.waitFor();
    await service.halt();
    try {
      // A read that cannot reach the service raises the banner over every screen.
      await page.getByRole("link", { name: "Patients" }).first().click();
      await page.getByRole("status").getByText("Quorval can’t reach the service right now.", { exact: false }).waitFor();
      await page.getByRole("link", { name: "Ask Quorval" }).first().click();
      await last.waitFor();
      // Once the screen has drawn what its failed reads say (on a busy machine a moment after the
      // line appears).
      const overflow = async () => {
        const main = (await page.locator("main#main").boundingBox())!;
        const line = (await last.boundingBox())!;
        const scroll = await page.locator("main#main").evaluate((el) => el.scrollHeight - el.clientHeight);
        return Math.max(scroll, line.y + line.height - (main.y + main.height));
      };
      await expect.poll(overflow, { timeout: 5000 }).toBeLessThanOrEqual(1);
    } finally {
      await service.restart();
    }
  });
});

describe("typing ahead of a screen", () => {
  /** Holds the script of one lazily loaded screen until `release`; `seen` settles once it is asked for. */
  function holdScript(name: string) {
    let release = () => {};
    let seen = () => {};
    const held = new Promise<void>((r) => (release = r));
    const asked = new Promise<void>((r) => (seen = r));
    service.before = async (_req, _res, url) => {
      if (url.pathname.startsWith(`/assets/${name}-`) && url.pathname.endsWith(".js")) {
        seen();
        await held;
      }
      return false;
    };
    return { asked, release };
  }

  // Opens Ask Quorval from the rail while its script is held, types `text` meanwhile, and lets the
  // script go: what was typed must land in the question.
  async function typeIntoAskWhileItLoads(text: string) {
    await signIn();
    await page.goto(service.origin + "/scribe");
    const nav = page.getByRole("navigation", { name: "Main navigation" });
    await nav.waitFor();
    const chat = holdScript("ChatPage");
    await nav.getByRole("link", { name: "Ask Quorval" }).click();
    await chat.asked;
    await page.keyboard.type(text);
    chat.release();
    const question = page.getByRole("textbox", { name: "Question" });
    await expect.poll(() => question.inputValue(), { timeout: 10000 }).toBe(text);
    return { nav, question };
  }

  it("KeepsWhatWasTypedWhileAScreenLoadsAndThePalettesFirstKeys", async () => {
    try {
      const { nav, question } = await typeIntoAskWhileItLoads("What dose");
      expect(await question.evaluate((el) => el === document.activeElement)).toBe(true);

      const archive = holdScript("ConsultationsArchive");
      await nav.getByRole("link", { name: "Consultations" }).click();
      await archive.asked;
      await page.keyboard.type("sore");
      await page.keyboard.press("Control+K");
      await page.keyboard.type("hopper");
      const palette = page.getByRole("dialog", { name: "Command palette" }).getByRole("textbox");
      expect(await palette.inputValue()).toBe("hopper");
      archive.release();
      const search = page.getByLabel("Search consultations");
      await expect.poll(() => search.inputValue(), { timeout: 10000 }).toBe("sore");
      // The palette keeps the focus it had; the archive's field only takes the text.
      expect(await palette.evaluate((el) => el === document.activeElement)).toBe(true);
    } finally {
      service.before = undefined;
    }
  });

  it("KeepsAQuestionMarkTypedAheadInTheQuestionNotTheShortcutSheet", async () => {
    try {
      await typeIntoAskWhileItLoads("What dose?");
      expect(await page.getByRole("dialog", { name: "Keyboard shortcuts" }).count()).toBe(0);
    } finally {
      service.before = undefined;
    }
    // Typed into the field itself, the mark is text too; on its own, away from any field, it opens the sheet.
    const question = page.getByRole("textbox", { name: "Question" });
    await question.fill("");
    await question.pressSequentially("Is it safe?");
    expect(await question.inputValue()).toBe("Is it safe?");
    expect(await page.getByRole("dialog", { name: "Keyboard shortcuts" }).count()).toBe(0);
    await question.blur();
    await page.keyboard.press("Shift+?");
    await page.getByRole("dialog", { name: "Keyboard shortcuts" }).waitFor();
  });

  it("OpensThePaletteFromAKeyPressedBeforeTheFrameIsThere", async () => {
    await signIn();
    const release = service.hold("GET /auth/me");
    try {
      await page.goto(service.origin + "/consultations");
      await eventually(() => service.requests.some((r) => r.method === "GET" && r.path === "/auth/me"));
      await page.keyboard.type("sore");
      await page.keyboard.press("Control+K");
      await page.keyboard.type("pat");
      release();
      const palette = page.getByRole("dialog", { name: "Command palette" }).getByRole("textbox");
      await palette.waitFor();
      await page.keyboard.type("ients");
      expect(await palette.inputValue()).toBe("patients");
      const search = page.getByLabel("Search consultations");
      await search.waitFor();
      // What was typed before the palette was asked for still reaches the screen's own field.
      expect(await search.inputValue()).toBe("sore");
    } finally {
      release();
    }
  });

  it("OpensThePaletteFromAKeyPressedWhileAListLoadsAndKeepsItsLetters", async () => {
    await signIn();
    // The palette's own script (asked for when the frame appears) arrives after the letters, as on a
    // busy machine.
    const script = holdScript("CommandPalette");
    await page.goto(service.origin + "/scribe");
    const nav = page.getByRole("navigation", { name: "Main navigation" });
    await nav.waitFor();
    const release = service.hold("GET /consultations");
    try {
      await nav.getByRole("link", { name: "Consultations" }).click();
      await eventually(() => service.requests.some((r) => r.method === "GET" && r.path === "/consultations"));
      await page.keyboard.press("Control+K");
      // The screen's field appears before the palette's and must not take the palette's letters.
      release();
      const search = page.getByLabel("Search consultations");
      await search.waitFor();
      await page.keyboard.type("pat");
      script.release();
      const palette = page.getByRole("dialog", { name: "Command palette" }).getByRole("textbox");
      await palette.waitFor();
      await page.keyboard.type("ients");
      expect(await palette.inputValue()).toBe("patients");
      expect(await search.inputValue()).toBe("");
      expect(await palette.evaluate((el) => el === document.activeElement)).toBe(true);
    } finally {
      release();
      script.release();
      service.before = undefined;
    }
  });
});
