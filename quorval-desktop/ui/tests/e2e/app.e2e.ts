import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
import { DesktopStandIn } from "./desktopStandIn";
import { e2eSetting, eventually, e2eSuite, uiDir } from "./harness";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;

const suite = e2eSuite();
beforeEach(async () => {
  ({ service, page } = suite);
});

const storedTokenKey = "quorval:browser-store:session_token";

async function withStoredToken(token: unknown) {
  await page.addInitScript(
    ([key, value]) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem(key, JSON.stringify(value));
        sessionStorage.setItem("seeded", "1");
      }
    },
    [storedTokenKey, token] as [string, unknown],
  );
}

const storedToken = () => page.evaluate((key) => localStorage.getItem(key), storedTokenKey);

describe("sign-in screen", () => {
  it("ShowsTheSignInCardAndLooksRight", async () => {
    await page.goto(service.origin + "/");
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    for (const text of [
      "Return to your workspace.",
      "Sign in securely to continue your clinical work.",
      "By continuing, you agree to use Quorval as clinical decision support and verify critical information.",
    ])
      await page.getByText(text, { exact: true }).waitFor();
    await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    await page.getByRole("button", { name: "Forgot password?" }).waitFor();
    await page.getByRole("button", { name: "Show password" }).waitFor();
    expect(await page.title()).toBe("Sign in · Quorval");
    const dir = join(uiDir, "test-results");
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: join(dir, "sign-in.png") });
  });

  it("SignsInWithEmailAndKeepsTheTokenForTheNextLaunch", async () => {
    mkdirSync(join(uiDir, "test-results"), { recursive: true });
    service.addUser({ email: "ada@clinic.test", password: "correct horse" });
    await page.goto(service.origin + "/patients");
    await page.getByLabel("Work email").fill("  ada@clinic.test ");
    await page.getByLabel("Password", { exact: true }).fill("correct horse");
    await page.getByRole("button", { name: "Sign in securely" }).click();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    const login = service.requests.find((r) => r.path === "/auth/login")!;
    expect(login.body).toEqual({ email: "ada@clinic.test", password: "correct horse" });
    expect(login.headers["x-client-type"]).toBe("desktop");
    // Kept with the service it came from, so a start at another address does not send it there.
    expect(JSON.parse((await storedToken())!)).toEqual({ token: expect.stringMatching(/^tok-/), service: service.origin + "/api/v1" });
    expect(page.url()).toBe(service.origin + "/patients");
    await page.screenshot({ path: join(uiDir, "test-results", "patients.png") });

    // A new launch restores the session without the sign-in screen.
    await page.reload();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    expect(await page.getByText("Welcome back").count()).toBe(0);
  });

  it("ShowsTheServiceMessageWhenTheSignInIsRefused", async () => {
    await page.goto(service.origin + "/");
    await page.getByLabel("Work email").fill("who@clinic.test");
    await page.getByLabel("Password", { exact: true }).fill("nope");
    await page.getByRole("button", { name: "Sign in securely" }).click();
    await expect.poll(() => page.getByTestId("form-error").textContent()).toBe("Incorrect email or password");
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    // The message is tied to the fields it is about, so a screen reader reads it with them.
    for (const field of [page.getByLabel("Work email"), page.getByLabel("Password", { exact: true })]) {
      expect(await field.getAttribute("aria-invalid")).toBe("true");
      const described = await field.getAttribute("aria-describedby");
      expect(await page.evaluate((id) => document.getElementById(id!)?.textContent, described)).toBe("Incorrect email or password");
    }
  });

  it("MovesBetweenTheSignInTabsWithTheArrowKeys", async () => {
    await page.goto(service.origin + "/");
    const signIn = page.getByRole("tab", { name: "Sign in" });
    await signIn.focus();
    await page.keyboard.press("ArrowRight");
    await page.getByRole("heading", { name: "Create your account" }).waitFor();
    expect(await page.getByRole("tab", { name: "Create account" }).getAttribute("aria-selected")).toBe("true");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Create account");
    await page.keyboard.press("Home");
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
  });

  it("CreatesAnAccountForANewClinicInTwoSteps", async () => {
    await page.goto(service.origin + "/");
    await page.getByRole("tab", { name: "Create account" }).click();
    await page.getByRole("heading", { name: "Create your account" }).waitFor();
    await page.getByLabel("Work email").fill("new@clinic.test");
    await page.getByLabel("Password", { exact: true }).fill("long enough pw");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: "Complete your profile" }).waitFor();
    await page.getByLabel("First name *").fill("Grace");
    await page.getByLabel("Clinic name *").fill("Harbour Clinic");
    await page.getByLabel("Country *").selectOption("IN");
    await page.getByRole("button", { name: "Create account", exact: true }).last().click();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    const reg = service.requests.find((r) => r.path === "/auth/register")!;
    expect(reg.body).toEqual({
      email: "new@clinic.test",
      password: "long enough pw",
      profile: { first_name: "Grace", last_name: null, gender: null, date_of_birth: null, provider_id: null },
      clinic: { clinic_name: "Harbour Clinic", street_address: null, city: null, state: null, pincode: null, country: "IN" },
    });
  });

  it("JoinsATeamWithAnInviteCodeTypedInLowerCase", async () => {
    service.teamCodes.set("K7Q2M9XB", { team_name: "Harbour Clinic", admin_first_name: "Mo", email_hint: "j***@clinic.test" });
    await page.goto(service.origin + "/");
    await page.getByRole("tab", { name: "Create account" }).click();
    await page.getByRole("button", { name: "Have an invite code? Join a team" }).click();
    const check = page.getByRole("button", { name: "Check code" });
    await page.getByLabel("Invite code").fill("k7q");
    expect(await check.isDisabled()).toBe(true);
    await page.getByLabel("Invite code").fill("k7q2m9xb");
    await check.click();
    await page.getByText("Harbour Clinic", { exact: true }).waitFor();
    await page.getByText(" — Mo's team").waitFor();
    await page.getByText("This invite was sent to j***@clinic.test — use that address below.").waitFor();
    await page.getByLabel("Work email").fill("jo@clinic.test");
    await page.getByLabel("Password", { exact: true }).fill("long enough pw");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByText("Tell us about you.").waitFor();
    expect(await page.getByLabel("Clinic name *").count()).toBe(0);
    await page.getByLabel("First name *").fill("Jo");
    await page.getByRole("button", { name: "Join team" }).click();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    expect(service.requests.some((r) => r.path === "/team/code/K7Q2M9XB")).toBe(true);
    const reg = service.requests.find((r) => r.path === "/auth/register")!.body as Record<string, unknown>;
    expect(reg.team_code).toBe("K7Q2M9XB");
    expect(reg.clinic).toBeNull();
  });
});

describe("account recovery and set-up", () => {
  it("ResetsAPasswordFromAPastedLinkAndSignsInWithTheNewOne", async () => {
    service.addUser({ email: "ada@clinic.test", password: "old password" });
    const token = "0f8fad5b-d9cb-469f-a165-70867728950e";
    service.resetTokens.add(token);
    service.resetEmail = "ada@clinic.test";
    await page.goto(service.origin + "/");
    await page.getByLabel("Work email").fill("ada@clinic.test");
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await page.getByRole("heading", { name: "Reset your password." }).waitFor();
    expect(await page.getByLabel("Work email").inputValue()).toBe("ada@clinic.test");
    await page.getByRole("button", { name: "Send reset link" }).click();
    await page.getByText("If an account exists for ada@clinic.test, a reset link is on its way.").waitFor();
    await page.getByLabel("Paste the reset link from your email").fill("https://app.test/reset?token=short");
    await page.getByLabel("New password", { exact: true }).fill("new password 1");
    await page.getByLabel("Confirm new password").fill("new password 1");
    await page.getByRole("button", { name: "Set new password" }).click();
    await page.getByText("Paste the full reset link from your email.").waitFor();
    await page.getByLabel("Paste the reset link from your email").fill(`Reset here: https://app.test/reset?id=${token}`);
    await page.getByRole("button", { name: "Set new password" }).click();
    await page.getByRole("heading", { name: "Password updated." }).waitFor();
    await page.getByRole("button", { name: "Back to sign in" }).click();
    await page.getByLabel("Work email").fill("ada@clinic.test");
    await page.getByLabel("Password", { exact: true }).fill("new password 1");
    await page.getByRole("button", { name: "Sign in securely" }).click();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
  });

  it("AsksForPracticeDetailsBeforeTheWorkspace", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw", registration_status: "pending_details" });
    await withStoredToken(service.issueToken(user.id));
    await page.goto(service.origin + "/patients");
    await page.getByText("Almost ready for your first consultation.").waitFor();
    expect(await page.getByLabel("First name *").inputValue()).toBe("Ada");
    await page.getByLabel("Clinic name *").fill("Harbour Clinic");
    await page.getByRole("button", { name: "Finish setup" }).click();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    const body = service.requests.find((r) => r.path === "/auth/onboarding")!.body as { clinic: { clinic_name: string; country: string } };
    expect(body.clinic).toMatchObject({ clinic_name: "Harbour Clinic", country: "GB" });
  });
});

describe("session", () => {
  it("ShowsReconnectingWhileTheServiceIsDownAndRetriesUntilItAnswers", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    const token = service.issueToken(user.id);
    await withStoredToken(token);
    service.down = true;
    await page.clock.install();
    await page.goto(service.origin + "/scribe");
    await page.getByText("Reconnecting to Quorval…").waitFor();
    await page.getByText("Your saved session is kept. We’ll reconnect when the service is available.").waitFor();
    expect(service.count("GET", "/auth/me")).toBe(3);
    // The 5 s retry runs again while the service stays down.
    await eventually(() => service.count("GET", "/auth/me") >= 4, 8000, "a retry after 5 s");
    expect(JSON.parse((await storedToken())!)).toBe(token);
    await page.getByRole("button", { name: "Retry connection" }).waitFor();
    service.down = false;
    // The next pause is longer (10 s); the page's clock is moved past it.
    await page.clock.fastForward(10000);
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor({ timeout: 8000 });
  });

  it("SignsOutFromTheReconnectingScreen", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await withStoredToken(service.issueToken(user.id));
    service.down = true;
    await page.goto(service.origin + "/");
    await page.getByText("Reconnecting to Quorval…").waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    expect(await storedToken()).toBeNull();
  });

  // The installed program at the built-in address once reused a stand-in's saved session and waited
  // on it for good; a session saved for another address is not sent here.
  it("DoesNotReuseASessionSavedForAnotherServiceAddress", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    const token = service.issueToken(user.id);
    await withStoredToken({ token, service: "http://127.0.0.1:9/api/v1" });
    await page.goto(service.origin + "/");
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    expect(service.count("GET", "/auth/me")).toBe(0);
    await page.getByLabel("Work email").fill("ada@clinic.test");
    await page.getByLabel("Password", { exact: true }).fill("pw");
    await page.getByRole("button", { name: "Sign in securely" }).click();
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    expect(JSON.parse((await storedToken())!).service).toBe(service.origin + "/api/v1");
  });

  it("SignsOutAndRemovesTheTokenWhenTheStoredSessionIsRefused", async () => {
    await withStoredToken("tok-revoked");
    await page.goto(service.origin + "/");
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    expect(service.count("GET", "/auth/me")).toBe(1);
    expect(await storedToken()).toBeNull();
  });

  it("SignsOutWhenAnyRequestIsRefusedDuringTheSession", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    const token = service.issueToken(user.id);
    await withStoredToken(token);
    await page.goto(service.origin + "/scribe");
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    service.tokens.delete(token);
    // A screen whose list was never read asks the service at once.
    await page.evaluate(() => {
      history.pushState({}, "", "/templates");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    expect(await storedToken()).toBeNull();
  });

  it("SignOutFromTheAccountMenuForgetsTheToken", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await withStoredToken(service.issueToken(user.id));
    await page.goto(service.origin + "/scribe");
    // Named as they signed up: the account carries no professional title to add.
    const account = page.getByRole("button", { name: /Ada Lovelace/ });
    expect(await account.getAttribute("title")).toBe("Ada Lovelace");
    await account.click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    expect(service.count("POST", "/auth/logout")).toBe(1);
    expect(await storedToken()).toBeNull();
  });
});

describe("modes and routes", () => {
  it.each([
    ["?widget=1", "scribe-widget"],
    ["?widget=yes", "scribe-widget"],
    ["?widget=teach", "teach-hud"],
  ])("StartsInItsModeFor%s", async (query, mode) => {
    await page.goto(service.origin + "/index.html" + query);
    await page.locator(`[data-mode="${mode}"]`).waitFor();
    expect(service.count("GET", "/auth/me")).toBe(0);
    expect(await page.getByText("Welcome back").count()).toBe(0);
  });

  it("LandsADesktopLaunchOnScribeForAClinician", async () => {
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await withStoredToken(service.issueToken(user.id));
    await page.goto(service.origin + "/index.html");
    await eventually(() => page.url() === service.origin + "/scribe", 10000, "the home redirect");
  });

  it("ShowsStaffThePanelForClinicianAreasAndSendsThemHomeToPlavex", async () => {
    const user = service.addUser({
      email: "sam@clinic.test",
      password: "pw",
      first_name: "Sam",
      last_name: "Reed",
      team: { role: "staff", member_count: 4, features: null },
    });
    await withStoredToken(service.issueToken(user.id));
    await page.goto(service.origin + "/");
    await eventually(() => page.url() === service.origin + "/plavex", 10000, "staff home");
    await page.getByRole("button", { name: /^SR Sam Reed/ }).waitFor();

    await page.goto(service.origin + "/patients/p-17");
    const panel = page.getByTestId("staff-only");
    await panel.getByRole("heading", { name: "Patients is for clinicians" }).waitFor();
    await panel
      .getByText("It works with patients' clinical records, so it stays with the clinicians on your team.")
      .waitFor();
    await panel.getByRole("link", { name: "Go to Plavex" }).click();
    await eventually(() => page.url() === service.origin + "/plavex", 10000, "Go to Plavex");
    expect(await page.getByRole("link", { name: "Patients" }).count()).toBe(0);
  });

  it("RedirectsAFeatureRouteToPlavexWhenItsListIsRefused", async () => {
    service.overrides.set("GET /routines", { status: 403, body: { detail: "Forbidden" } });
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    await withStoredToken(service.issueToken(user.id));
    await page.goto(service.origin + "/plavex/routines/r1");
    await eventually(() => page.url() === service.origin + "/plavex", 10000, "the feature redirect");
    await page.goto(service.origin + "/plavex/bots/b1");
    await page.locator('[data-screen="Teammate"]').waitFor();
  });
});

describe("desktop host", () => {
  const google = {
    clientId: e2eSetting("VITE_GOOGLE_CLIENT_ID"),
    email: "gmail.user@clinic.test",
  };

  it("SignsInWithGoogleThroughTheLoopbackRedirectAndSealsTheToken", async () => {
    const desktop = new DesktopStandIn(service, google);
    await desktop.attach(page);
    try {
      await page.goto(service.origin + "/index.html");
      await page.getByRole("button", { name: "Continue with Google" }).click();
      await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
      const exchange = desktop.calls.find((c) => c.command === "oauth_exchange")!;
      // A public client: the page holds no secret and sends none.
      expect(exchange.args).not.toHaveProperty("clientSecret");
      expect(String(exchange.args.redirectUri)).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
      expect(String(exchange.args.codeVerifier)).toHaveLength(64);
      expect(desktop.calls.find((c) => c.command === "oauth_start")!.args).toEqual({});
      // The session token lives in the credential store only.
      expect(desktop.credentials.session_token).toEqual({ token: expect.stringMatching(/^tok-/), service: service.origin + "/api/v1" });
      expect(desktop.appData).not.toHaveProperty("session_token");

      await page.getByRole("button", { name: /Ada Lovelace/ }).click();
      await page.getByRole("menuitem", { name: "Sign out" }).click();
      await page.getByRole("heading", { name: "Welcome back" }).waitFor();
      expect(desktop.credentials).not.toHaveProperty("session_token");
      expect(desktop.calls.some((c) => c.command === "worker_sign_out")).toBe(true);
    } finally {
      await desktop.close();
    }
  });

  it("ReturnsToTheGoogleButtonWithAGenericMessageWhenTheUserCancels", async () => {
    const desktop = new DesktopStandIn(service, google);
    desktop.consent = "ignore";
    await desktop.attach(page);
    try {
      await page.goto(service.origin + "/");
      await page.getByRole("button", { name: "Continue with Google" }).click();
      await page.getByText("Finish signing in in your browser, or cancel to try again.").waitFor();
      await page.getByRole("button", { name: "Cancel", exact: true }).click();
      await expect.poll(() => page.getByTestId("form-error").textContent()).toBe("Something went wrong");
      await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    } finally {
      await desktop.close();
    }
  });

  it("MovesATokenLeftInTheClearIntoTheCredentialStore", async () => {
    const desktop = new DesktopStandIn(service, google);
    const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
    const token = service.issueToken(user.id);
    desktop.appData.session_token = token;
    await desktop.attach(page);
    try {
      await page.goto(service.origin + "/");
      await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
      expect(desktop.credentials.session_token).toBe(token);
      expect(desktop.appData).not.toHaveProperty("session_token");
    } finally {
      await desktop.close();
    }
  });
});
