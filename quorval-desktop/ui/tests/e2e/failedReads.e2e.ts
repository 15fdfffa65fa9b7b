import type { ServerResponse } from "node:http";
import type { Locator, Page } from "playwright-core";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AgentArea } from "./areas/agent";
import { ConsultationsArea } from "./areas/consultations";
import { PatientWorkspaceArea } from "./areas/patientWorkspace";
import { DesktopStandIn } from "./desktopStandIn";
import { eventually, e2eSuite, desktopStandIn } from "./harness";
import type { ServiceStandIn, StandInUser } from "./standIn";

// A read the service answers with a 500 or never answers is said on its screen with Retry; it never
// looks like "nothing there" or a zero.

let service: ServiceStandIn;
let page: Page;
let desktop: DesktopStandIn;
let agent: AgentArea;
let consultations: ConsultationsArea;

const suite = e2eSuite();
beforeAll(() => {
  agent = suite.service.use(new AgentArea());
  // The patient workspace's reviews and facts.
  suite.service.use(new PatientWorkspaceArea());
  consultations = suite.service.use(new ConsultationsArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  desktop = desktopStandIn(service, "ada@clinic.test");
  await desktop.attach(page);
});
afterEach(async () => {
  service.before = undefined;
  for (const res of held) res.destroy();
  await desktop.close();
});

function signIn(): StandInUser {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  desktop.credentials.session_token = service.issueToken(user.id);
  return user;
}

type Fault = "500" | "hang";

/**
 * Answers `path` (under /api/v1) as `fault` says until the returned function lifts it; a hang takes
 * the request and never answers it (the test's end lets it go).
 */
let held: ServerResponse[] = [];
function fail(path: string | RegExp, fault: Fault): () => void {
  held = [];
  let on = true;
  const matches = (p: string) => (typeof path === "string" ? p === "/api/v1" + path : path.test(p.slice("/api/v1".length)));
  service.before = (req, res, url) => {
    if (!on || req.method !== "GET" || !matches(url.pathname)) return false;
    if (fault === "hang") held.push(res);
    else {
      res.writeHead(500, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ detail: "Internal Server Error" }));
    }
    return true;
  };
  // Lifted, new requests are answered; a held one stays held (Retry drops it and asks again).
  return () => {
    on = false;
  };
}

/** The failure (or, for a hang, the slow-load sentence) with Retry inside `where`. */
async function saysTheFailure(where: Locator, fault: Fault, sentence: RegExp): Promise<Locator> {
  const alert = where.getByRole("alert").filter({ hasText: fault === "hang" ? /Still loading/ : sentence });
  if (fault === "hang") {
    await eventually(() => held.length > 0, 10000, "the held request");
    // The screen's slow-load wait starts once it draws its loading state; move the clock on until it has.
    await eventually(async () => {
      await page.clock.fastForward(10_000);
      return (await alert.count()) > 0;
    }, 10000, "the slow-load sentence");
  }
  await alert.first().waitFor();
  await alert.first().getByRole("button", { name: "Retry" }).waitFor();
  return alert.first();
}

async function neverSays(where: Locator, texts: (string | RegExp)[]) {
  for (const t of texts) expect(await where.getByText(t).count(), String(t)).toBe(0);
}

const faults: Fault[] = ["500", "hang"];

describe("standing permissions", () => {
  it.each(faults)("NeverSaysNothingIsOnAutopilotWhenTheReadFails: %s", async (fault) => {
    signIn();
    service.permissions = [{ id: "p1", action_class: "ehr_write:note", source: "approval_card_always_allow", granted_at: "2026-12-01T10:00:00Z", scope: null }];
    const lift = fail("/harness/permissions", fault);
    if (fault === "hang") await page.clock.install();
    await page.goto(service.origin + "/settings?tab=permissions");
    const tab = page.getByRole("tabpanel", { name: "Permissions" });
    const alert = await saysTheFailure(tab, fault, /standing permissions could not be loaded/);
    await neverSays(tab, ["Nothing is on autopilot", /nothing can be put on autopilot/]);
    if (fault === "hang") return; // Retry ending a hang is the unit suite's (a held request keeps its connection here).
    lift();
    await alert.getByRole("button", { name: "Retry" }).click();
    await eventually(async () => (await tab.getByRole("button", { name: "Revoke" }).count()) === 1, 10000, "the standing permission");
  });
});

describe("approvals", () => {
  const waiting = { a1: { session_id: "s1", action: "ehr_write:letter", summary: "file_letter(x)", created_at: "2026-12-15T09:00:00Z" } };

  it.each(faults)("TheHomeTileNeverReadsZero: %s", async (fault) => {
    signIn();
    agent.pending = { ...waiting };
    const lift = fail("/harness/approvals", fault);
    await page.goto(service.origin + "/plavex");
    const count = page.locator(".ws-tile").filter({ hasText: "Approvals" }).locator(".ws-tile-count");
    await count.waitFor();
    if (fault === "hang") await eventually(() => held.length > 0, 10000, "the held request");
    else await page.locator(".ws-tile .ws-tile-count[aria-label='Could not be loaded']").waitFor();
    expect(await count.textContent()).not.toBe("0");
    await neverSays(page.locator("body"), ["Nothing is awaiting your approval right now."]);
    lift();
    await page.reload();
    await eventually(async () => (await count.textContent()) === "1", 10000, "the tile's figure");
  });

  it.each(faults)("TheApprovalsListSaysTheFailureNotNothingWaiting: %s", async (fault) => {
    signIn();
    agent.pending = { ...waiting };
    const lift = fail("/harness/approvals", fault);
    if (fault === "hang") await page.clock.install();
    await page.goto(service.origin + "/plavex/approvals");
    const alert = await saysTheFailure(page.locator("#main"), fault, /approvals could not be loaded/);
    await neverSays(page.locator("body"), ["Nothing is waiting.", "All clear", "0 Approvals"]);
    if (fault === "hang") return;
    lift();
    await alert.getByRole("button", { name: "Retry" }).click();
    await page.locator('[data-approval-id="a1"]').waitFor();
  });

  it("ThePatientWorkspaceSaysItsApprovalsMayBeWaiting", async () => {
    signIn();
    agent.pending = { ...waiting };
    const lift = fail("/harness/approvals", "500");
    await page.goto(service.origin + "/plavex/p1");
    const alert = await saysTheFailure(page.locator("#main"), "500", /Your approvals could not be loaded, so some may be waiting\./);
    lift();
    await alert.getByRole("button", { name: "Retry" }).click();
    await alert.waitFor({ state: "detached" });
  });
});

describe("blood review follow-through", () => {
  async function finishedReview(sid: string) {
    signIn();
    agent.addSession({ session_id: sid, status: "running", events: [{ type: "text", text: "Reviewing the full blood count", seq: 0 }] });
    agent.bloodReviews.set("br1", { review_id: "br1", status: "completed", current_stage: "document", stage_outputs: {}, last_error: null, ehr_patient_id: "E-77" });
    await page.goto(service.origin + "/plavex/session/" + sid);
    await eventually(() => agent.openSessionStreams(sid) === 1, 10000, "the stream");
    agent.pushSession(sid, { type: "blood_review_stage", review_id: "br1", stage: "document", status: "completed", summary: "Note drafted", seq: 1 });
    return page.getByRole("complementary", { name: "Blood review" });
  }

  it("ItsTabsSayTheFailureNotNothingInThisTab", async () => {
    const lift = fail(/^\/harness\/sessions\/[^/]+\/actions$/, "500");
    const panel = await finishedReview("s7");
    const alert = await saysTheFailure(panel, "500", /could not be loaded/);
    await neverSays(panel, ["Nothing in this tab yet."]);
    lift();
    await alert.getByRole("button", { name: "Retry" }).click();
    await panel.getByText("Nothing in this tab yet.").waitFor();
  });

  it("KeepsABookedFollowUpListedWhileTheEhrsAppointmentsCannotBeRead", async () => {
    agent.actions.set("s8", [{ id: "x1", kind: "appointment_booked", payload: { appointment_id: "ap9", start: "2026-12-20T09:00:00Z", timezone: "UTC" } }]);
    const lift = fail(/^\/harness\/sessions\/[^/]+\/appointments$/, "500");
    const panel = await finishedReview("s8");
    await panel.getByRole("tab", { name: "Appointments (1)" }).click();
    await panel.getByText("appointment ap9", { exact: false }).waitFor();
    const alert = await saysTheFailure(panel, "500", /appointments could not be checked/);
    await neverSays(panel, ["Nothing in this tab yet."]);
    lift();
    await alert.getByRole("button", { name: "Retry" }).click();
    await alert.waitFor({ state: "detached" });
  });
});

describe("the service banner", () => {
  it("IsNotRaisedByA503OfOnePath", async () => {
    signIn();
    service.overrides.set("GET /harness/permissions", { status: 503, body: { detail: "Service Unavailable" } });
    await page.goto(service.origin + "/settings?tab=permissions");
    const tab = page.getByRole("tabpanel", { name: "Permissions" });
    await tab.getByRole("alert").filter({ hasText: /standing permissions could not be loaded/ }).waitFor();
    // Other reads of the screen still answer: no banner says the whole service is away.
    expect(await page.locator(".service-banner").count()).toBe(0);
  });

  it("SaysLinesStillWaitWhenTheServiceComesBackAfterAReload", async () => {
    const user = signIn();
    consultations.addConsultation({ id: "c1" });
    // A line the last page left unsent; its post is taken and never answered, so it still waits.
    const stored = {
      version: 2,
      userId: user.id,
      expiresAt: Date.now() + 3_600_000,
      current: "r1",
      open: false,
      recordings: { r1: { consultationId: "c1", patientId: null } },
      lines: [{ text: "Line one.", speakerId: 1, recording: "r1" }],
      refused: [],
    };
    await page.evaluate(([key, value]) => localStorage.setItem(key, value), [`quorval:scribe-outbox:${user.id}`, JSON.stringify(stored)]);
    const held: ServerResponse[] = [];
    service.before = (req, res, url) => {
      if (req.method !== "POST" || url.pathname !== "/api/v1/consultations/c1/transcripts") return false;
      held.push(res);
      return true;
    };
    try {
      await page.goto(service.origin + "/consultations");
      await eventually(() => held.length > 0, 10000, "the waiting line's post");
      await page.reload();
      await page.getByRole("link", { name: "Patients" }).first().waitFor();
      await service.halt();
      await page.getByRole("link", { name: "Patients" }).first().click();
      await page.getByRole("status").getByText("Quorval can’t reach the service right now.", { exact: false }).waitFor();
      await service.restart();
      const back = page.getByRole("status").filter({ hasText: "Connected again" });
      await back.waitFor({ timeout: 15000 });
      expect(await back.textContent()).toBe("Connected again — 1 transcript line is still waiting to be sent.");
    } finally {
      await service.restart();
      for (const res of held) res.destroy();
    }
  });
});

describe("the patient directory", () => {
  it("SaysHowManyThereAreAndThatSearchFindsTheRest", async () => {
    signIn();
    for (let i = 1; i <= 1204; i++) consultations.addPatient({ full_name: `Patient ${String(i).padStart(4, "0")}`, identifier: i % 2 ? `ID-${i}` : null, email: i <= 3 ? `p${i}@clinic.test` : null });
    await page.goto(service.origin + "/patients");
    await page.getByRole("row", { name: /Patient 0001/ }).waitFor();
    const figures = page.locator(".patients-stats .stat");
    const total = await page.evaluate(() => new Intl.NumberFormat().format(1204));
    expect(await figures.nth(0).locator("strong").textContent()).toBe(total);
    // Of the first 30: 15 have an identifier and 3 an e-mail, and the figures say they count those shown.
    expect(await figures.nth(1).textContent()).toBe("With identifier15of the 30 shown");
    expect(await figures.nth(2).textContent()).toBe("Contactable3of the 30 shown");
    await page.getByText(`30 of ${total} patients shown. Search by name or identifier to find the others.`).waitFor();

    await page.getByLabel("Search patients").fill("Patient 1203");
    await page.getByRole("row", { name: /Patient 1203/ }).waitFor();
    expect(await page.getByText(/patients shown\./).count()).toBe(0);
  });
});

// A state word, an identifier or an absence is drawn only from a read that was answered: while the
// read fails or hangs the screen says it could not be loaded (or that it is loading), never "Ready",
// "Running", "No identifier" or "DOB not recorded".
describe("no state word from an unanswered read", () => {
  const rows: { screen: string; path: string | RegExp; open(): Promise<Locator>; failed: RegExp; loading: RegExp; never: string[] }[] = [
    {
      screen: "the session's patient strip",
      path: "/patients/p1",
      open: async () => {
        agent.addSession({ session_id: "s21", status: "idle", patient_id: "p1", events: [] });
        await page.goto(service.origin + "/plavex/session/s21");
        await page.getByTestId("session-status").filter({ hasText: "Ready" }).waitFor();
        return page.locator("#main");
      },
      failed: /identifier and date of birth could not be loaded/,
      loading: /^$/,
      never: ["No identifier", "DOB not recorded"],
    },
    {
      screen: "the session's status",
      path: "/harness/sessions/s22",
      open: async () => {
        agent.addSession({ session_id: "s22", status: "idle", events: [] });
        await page.goto(service.origin + "/plavex/session/s22");
        return page.getByTestId("session-status");
      },
      failed: /^Not loaded$/,
      loading: /^Loading…$/,
      never: ["Ready"],
    },
    {
      screen: "a blood review's state",
      path: "/harness/blood-reviews/br1",
      open: async () => {
        agent.addSession({ session_id: "s23", status: "running", events: [{ type: "text", text: "Reviewing", seq: 0 }] });
        agent.bloodReviews.set("br1", { review_id: "br1", status: "completed", current_stage: "document", stage_outputs: {}, last_error: null, ehr_patient_id: "E-77" });
        await page.goto(service.origin + "/plavex/session/s23");
        await eventually(() => agent.openSessionStreams("s23") === 1, 10000, "the stream");
        agent.pushSession("s23", { type: "blood_review_stage", review_id: "br1", stage: "identify", status: "started", seq: 1 });
        const panel = page.getByRole("complementary", { name: "Blood review" });
        await panel.waitFor();
        return panel;
      },
      failed: /review's state could not be loaded/,
      loading: /^Loading…$/,
      never: ["Running", "Completed"],
    },
  ];

  for (const row of rows)
    it.each(faults)(`${row.screen}: %s`, async (fault) => {
      signIn();
      fail(row.path, fault);
      const where = await row.open();
      if (fault === "500") {
        const alert = where.getByRole("alert").filter({ hasText: row.failed });
        if ((await where.getAttribute("data-testid")) === "session-status") await where.filter({ hasText: row.failed }).waitFor();
        else {
          await alert.first().waitFor();
          await alert.first().getByRole("button", { name: "Retry" }).waitFor();
        }
      } else {
        await eventually(() => held.length > 0, 10000, "the held request");
        if (row.loading.source !== "^$") await where.getByText(row.loading).or(where.filter({ hasText: row.loading })).first().waitFor();
      }
      await neverSays(where, row.never);
      if ((await where.getAttribute("data-testid")) === "session-status") expect(row.never).not.toContain(await where.textContent());
    });
});
