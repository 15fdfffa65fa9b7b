import type { ServerResponse } from "node:http";
import type { Locator, Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { RoomsArea } from "./areas/rooms";
import { e2eSuite, eventually, seedSession } from "./harness";
import type { ServiceStandIn } from "./standIn";

// An area never vanishes while its read fails or hangs: its entry stays, marked not loaded, and the
// screen that shows the failure offers Retry. Only a refusal (403/404, the feature off) hides it.

let service: ServiceStandIn;
let page: Page;
let rooms: RoomsArea;

const suite = e2eSuite();
beforeAll(() => {
  rooms = suite.service.use(new RoomsArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  await seedSession(page, service.issueToken(user.id), { tourDismissedFor: user.id });
});
afterEach(() => {
  service.before = undefined;
  for (const res of held.splice(0)) res.destroy();
});

type Fault = "500" | "hang";
const faults: Fault[] = ["500", "hang"];

const held: ServerResponse[] = [];
let failures = 0;
/** Answers GET `path` (under /api/v1) as `fault` says until the returned function lifts it. */
function fail(path: string, fault: Fault): () => void {
  let on = true;
  failures = 0;
  service.before = (req, res, url) => {
    if (!on || req.method !== "GET" || url.pathname !== "/api/v1" + path) return false;
    if (fault === "hang") held.push(res);
    else {
      failures++;
      res.writeHead(500, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ detail: "Internal Server Error" }));
    }
    return true;
  };
  return () => {
    on = false;
  };
}

const rail = () => page.getByRole("complementary", { name: "Plavex" });
const railLink = (name: string) => rail().getByRole("link", { name, exact: true });

interface Row {
  entry: string;
  /** The read at fault, and the screen opened; "{room}" stands for the team's id. */
  path: string;
  open: string;
  /** The entry as drawn while its read is unanswered. */
  notLoaded(): Locator;
  /** As drawn once the read answered. */
  loaded(): Locator;
  /** Where the 500 is said with Retry: opens it and gives the alert (none: the entry alone says it). */
  failure?(): Promise<Locator>;
}

const railRow = (entry: string, path: string, sentence?: RegExp): Row => ({
  entry: `the rail's ${entry}`,
  path,
  open: "/plavex/workspace",
  notLoaded: () => railLink(`${entry}, not loaded`),
  loaded: () => railLink(entry),
  failure: sentence
    ? async () => {
        await railLink(`${entry}, not loaded`).click();
        return page.locator("#main").getByRole("alert").filter({ hasText: sentence });
      }
    : undefined,
});

const rows: Row[] = [
  railRow("Routines", "/routines", /Your routines could not be loaded\./),
  railRow("Skills", "/harness/teach/preflight", /Skills could not be loaded\./),
  railRow("Team map", "/rooms", /Your teams could not be loaded\./),
  railRow("Connectors", "/connectors"),
  {
    entry: "the My teams tab",
    path: "/rooms",
    open: "/plavex/workspace",
    notLoaded: () => page.getByRole("tab", { name: "My teams, not loaded" }),
    loaded: () => page.getByRole("tab", { name: "My teams", exact: true }),
    failure: async () => {
      await page.getByRole("tab", { name: "My teams, not loaded" }).click();
      return page.getByRole("alert").filter({ hasText: /Your teams could not be loaded\./ });
    },
  },
  {
    entry: "a team's teammates",
    path: "/rooms/{room}/members",
    open: "/plavex/rooms/{room}",
    notLoaded: () => page.getByLabel("To").locator("option", { hasText: "2 teammates, not loaded" }),
    loaded: () => page.getByLabel("To").locator("option", { hasText: "Blake" }),
    failure: async () => page.getByRole("alert").filter({ hasText: /The team's teammates could not be loaded\./ }),
  },
];

describe("an area whose read fails or hangs", () => {
  for (const row of rows)
    it.each(faults)(`keeps ${row.entry}, marked not loaded: %s`, async (fault) => {
      const room = String(rooms.addRoom().id);
      // The teams list answers the team (the workspace's list reads it), unless it is the read at fault.
      service.overrides.set("GET /rooms", { status: 200, body: { rooms: [{ id: room, title: "Front desk", members: [] }] } });
      const lift = fail(row.path.replace("{room}", room), fault);
      await page.goto(service.origin + row.open.replace("{room}", room));
      if (fault === "hang") {
        await eventually(() => held.length > 0, 10000, "the held request");
        await row.notLoaded().waitFor({ state: "attached" });
        // Held, the read cannot answer: the entry is drawn from no answer and says so.
        expect(await row.loaded().count()).toBe(0);
        return;
      }
      // The first read and its one retry both failed: the read has its final answer, a failure.
      await eventually(() => failures >= 2, 10000, "the failed read and its retry");
      if (row.failure) {
        const alert = await row.failure();
        await alert.first().waitFor();
        const retry = alert.first().getByRole("button", { name: "Retry" });
        await retry.waitFor();
        await row.notLoaded().waitFor({ state: "attached" });
        lift();
        await retry.click();
        await row.loaded().waitFor({ state: "attached" });
        expect(await row.notLoaded().count()).toBe(0);
      } else {
        await rail().locator('[data-read="failed"]', { hasText: "Connectors" }).waitFor();
        expect(await row.notLoaded().count()).toBe(1);
      }
    });
});

describe("the rail while the capabilities read hangs", () => {
  it("DrawsItsEntriesLoadingThenGivesTheReadUpAtItsDeadlineAndReadsEachAreaForItself", async () => {
    let asked = 0;
    service.before = (req, res, url) => {
      if (req.method !== "GET" || url.pathname !== "/api/v1/plavex/capabilities") return false;
      asked++;
      held.push(res);
      return true;
    };
    await page.goto(service.origin + "/plavex/workspace");
    await eventually(() => held.length > 0, 10000, "the held capabilities read");
    // Every area waits on the held answer: its entries say they are loading, none is drawn as there.
    for (const entry of ["Routines", "Skills", "Teams & teammates"]) await rail().getByRole("listitem", { name: `${entry}, loading` }).waitFor();
    expect(await railLink("Routines").count()).toBe(0);
    // Given up at its deadline, the read no longer holds the areas back: each answers for itself.
    await railLink("Routines").waitFor({ timeout: 20000 });
    await railLink("Skills").waitFor();
    expect(await rail().locator('[data-read="loading"]').count()).toBe(0);
    // A read that waited its whole deadline is not waited for a second time.
    expect(asked).toBe(1);
  });
});

describe("an area the service refuses", () => {
  it("IsTakenAwayOnlyByTheRefusal", async () => {
    service.overrides.set("GET /routines", { status: 404, body: { detail: "Not Found" } });
    await page.goto(service.origin + "/plavex/routines");
    // The refusal sends the screen home: the answer has been taken in, and the entry is gone with it.
    await page.waitForURL(/\/plavex$/);
    await railLink("Skills").waitFor();
    expect(await rail().getByRole("link", { name: /Routines/ }).count()).toBe(0);
  });
});
