import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { eventually, e2eSuite } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;

const suite = e2eSuite();
beforeEach(async () => {
  ({ service, page } = suite);
});

/** Every animation on the page: its name, whether it is running, and when it ends (null: never). */
const animations = (p: Page) =>
  p.evaluate(() =>
    document.getAnimations().map((a) => {
      const end = a.effect?.getComputedTiming().endTime;
      return {
        name: (a as CSSAnimation).animationName ?? a.id,
        running: a.playState === "running",
        end: typeof end === "number" && Number.isFinite(end) ? end : null,
      };
    }),
  );

async function openUnavailable() {
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await page.addInitScript((value) => {
    localStorage.setItem("quorval:browser-store:session_token", JSON.stringify(value));
  }, token);
  service.down = true;
  await page.goto(service.origin + "/scribe");
  await page.getByText("Reconnecting to Quorval…").waitFor();
}

async function openSignIn() {
  await page.goto(service.origin + "/");
  await page.getByRole("heading", { name: "Welcome back" }).waitFor();
}

// An endless animation keeps the web process painting on an idle screen.
describe("idle screens come to rest", () => {
  it.each([
    ["sign-in", openSignIn],
    ["unavailable", openUnavailable],
  ])("Every animation on the %s screen ends within a few seconds", async (_, open) => {
    await open();
    const now = await animations(page);
    for (const a of now) expect(a.end, `${a.name} ends`).not.toBeNull();
    for (const a of now) expect(a.end!, `${a.name} ends within 8 s`).toBeLessThanOrEqual(8000);
    await eventually(async () => (await animations(page)).every((a) => !a.running), 12000, "animations at rest");
  });

  it("The unavailable screen's spinner turns at first and holds still with reduced motion", async () => {
    await openUnavailable();
    expect((await animations(page)).some((a) => a.name === "spin" && a.running)).toBe(true);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await eventually(async () => (await animations(page)).every((a) => !a.running), 3000, "no motion");
  });

  it("While the service stays away the reconnecting screen stays still and retries less and less often", async () => {
    // The pauses are the page's, but each retry's request takes real time: on a loaded machine the
    // loop below would move the page's clock on by tens of seconds while one request is out, and
    // count far fewer retries than the page makes. So the clock moves only while no request is out.
    await page.addInitScript(() => {
      const w = window as unknown as { __fetchesOut: number };
      w.__fetchesOut = 0;
      const real = window.fetch.bind(window);
      window.fetch = (...args: Parameters<typeof fetch>) => {
        w.__fetchesOut++;
        return real(...args).finally(() => w.__fetchesOut--);
      };
    });
    const settled = () =>
      eventually(async () => (await page.evaluate(() => (window as unknown as { __fetchesOut: number }).__fetchesOut)) === 0, 10000, "no request out");
    await page.clock.install();
    await openUnavailable();
    expect(service.count("GET", "/auth/me")).toBe(3);
    // Retries are counted against the page's own clock from the moment it gave up: until the clock
    // is paused it runs at the wall's pace, and on a loaded machine the wait for the spinner alone
    // can take the first retries' worth of page time, which a count begun at the pause would miss.
    const gaveUpAt = await page.evaluate(() => Date.now());
    await eventually(async () => (await animations(page)).every((a) => !a.running), 12000, "the first spinner at rest");
    // Ninety more seconds of page time in one-second steps, each awaited, so a retry finishes before the next.
    await page.clock.pauseAt(Date.now() + 1000);
    for (let t = 0; t < 90; t++) {
      await page.clock.runFor(1000);
      await settled();
      expect((await animations(page)).filter((a) => a.running), `still after ${t + 1} s`).toEqual([]);
    }
    const span = (await page.evaluate(() => Date.now())) - gaveUpAt;
    // Pauses of 5, 10, 20, 40, then 60 s: the retries due in that span. A fixed 5 s pause, each time
    // through the loading screen, would make span / 5 s of them, over a dozen.
    let due = 0;
    for (let at = 0, n = 0; (at += Math.min(5000 * 2 ** n++, 60000)) <= span; ) due++;
    const retries = service.count("GET", "/auth/me") - 3;
    expect(due).toBeGreaterThanOrEqual(4);
    expect(retries).toBeGreaterThanOrEqual(due - 1);
    expect(retries).toBeLessThanOrEqual(due + 1);
    await page.getByText("Reconnecting to Quorval…").waitFor();
  });
});
