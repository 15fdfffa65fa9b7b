import type { Page } from "playwright-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BotsArea } from "./areas/bots";
import { VoiceArea } from "./areas/voice";
import { e2eSuite, eventually } from "./harness";
import { fakeMicrophoneAndSpeech } from "./fakeMedia";
import type { ServiceStandIn } from "./standIn";

let service: ServiceStandIn;
let page: Page;
let bots: BotsArea;
let voice: VoiceArea;

const suite = e2eSuite();
beforeAll(() => {
  bots = suite.service.use(new BotsArea());
  voice = suite.service.use(new VoiceArea());
});
beforeEach(async () => {
  ({ service, page } = suite);
  const user = service.addUser({ email: "ada@clinic.test", password: "pw" });
  const token = service.issueToken(user.id);
  await page.addInitScript((value) => {
    if (!sessionStorage.getItem("seeded")) {
      localStorage.setItem("quorval:browser-store:session_token", JSON.stringify(value));
      sessionStorage.setItem("seeded", "1");
    }
  }, token);
  await page.addInitScript(fakeMicrophoneAndSpeech);
});

const spoken = () => page.evaluate(() => (window as unknown as { __spoken: string[] }).__spoken);
const framesOf = (type: string) => (voice.call?.texts ?? []).map((t) => JSON.parse(t)).filter((f) => f.type === type);

describe("voice call", () => {
  it("CallsTheBotSendsAudioOnceReadyMutesShowsCaptionsAndApprovalsAndHangsUp", async () => {
    const bot = bots.addBot({ name: "Riley", voice: { read_aloud: true, voice_id: null } });
    const session = bots.sessionOf(bot.id);
    session.events.push({ type: "text", text: "Earlier reply.", seq: 0 });
    await page.goto(`${service.origin}/plavex/bots/${bot.id}`);
    await page.getByText("Earlier reply.").waitFor();
    await page.getByRole("button", { name: "Call", exact: true }).click();
    const panel = page.getByRole("dialog", { name: "Call with Riley" });
    await panel.getByText("Connecting…").waitFor();
    await eventually(() => framesOf("hello").length === 1, 8000, "the hello");
    expect(framesOf("hello")[0]).toEqual({ type: "hello", ticket: "ticket-c1" });
    expect(voice.call!.audioMessages).toBe(0);
    expect(await page.getByRole("button", { name: "Call", exact: true }).isDisabled()).toBe(true);

    voice.call!.sendText(JSON.stringify({ type: "ready", max_seconds: 120 }));
    // The ready frame's max_seconds sets the clock; a slow first paint may already show a tick or two less.
    await panel.getByText(/^(2:00|1:[0-5]\d) left$/).waitFor();
    await panel.getByText("Listening").waitFor();
    await eventually(() => voice.call!.audioMessages > 2, 5000, "microphone audio");

    await panel.getByRole("button", { name: "Mute" }).click();
    await eventually(() => framesOf("mute").length === 1, 5000, "the mute frame");
    expect(framesOf("mute")[0]).toEqual({ type: "mute", muted: true });
    const atMute = voice.call!.audioMessages;
    await new Promise((r) => setTimeout(r, 400));
    expect(voice.call!.audioMessages - atMute).toBeLessThanOrEqual(1);
    await panel.getByRole("button", { name: "Unmute" }).click();
    await eventually(() => voice.call!.audioMessages > atMute + 2, 5000, "audio again after unmuting");

    voice.call!.sendText(JSON.stringify({ type: "caption", role: "agent", text: "Which patient is it for?" }));
    voice.call!.sendText("not json");
    voice.call!.sendText(JSON.stringify({ type: "approval", request_id: "r1", stage: "listening", action: "Send the referral letter" }));
    await panel.getByText("Which patient is it for?").waitFor();
    await panel.getByText("Listening: say “approve” or “deny”.").waitFor();

    await panel.getByRole("button", { name: "Hang up" }).click();
    await eventually(() => framesOf("end").length === 1, 5000, "the end frame");
    await eventually(() => voice.call!.closed, 5000, "the socket closed after hanging up");
    expect(await panel.count()).toBe(0);

    session.events.push({ type: "text", text: "**Sent** the letter. See [the chart](https://x.test).", seq: 1 });
    await eventually(async () => (await spoken()).length === 1, 10000, "the new reply read aloud");
    expect(await spoken()).toEqual(["Sent the letter. See the chart."]);
  });

  it("DecidesAnApprovalRaisedDuringTheCallFromThePanel", async () => {
    const bot = bots.addBot({ name: "Riley" });
    const session = bots.sessionOf(bot.id);
    session.status = "awaiting_user";
    session.pending_approvals = { r2: { session_id: session.session_id, action: "send_message", summary: "Text Mrs Jones her recall date" } };
    await page.goto(`${service.origin}/plavex/bots/${bot.id}`);
    await page.getByRole("button", { name: "Call", exact: true }).click();
    const panel = page.getByRole("dialog", { name: "Call with Riley" });
    await eventually(() => framesOf("hello").length === 1, 8000, "the hello");
    voice.call!.sendText(JSON.stringify({ type: "ready", max_seconds: 120 }));
    voice.call!.sendText(JSON.stringify({ type: "approval", request_id: "r2", stage: "on_screen", action: "Text the patient" }));
    await panel.getByText("Decide on screen, or hear it again.").waitFor();
    const card = panel.locator('[data-approval-id="r2"]');
    await card.getByText("Text Mrs Jones her recall date").waitFor();
    await card.getByRole("button", { name: "Allow once" }).click();
    await eventually(() => bots.resolutions.length === 1, 8000, "the decision");
    expect(bots.resolutions[0]).toEqual({ id: "r2", body: { decision: "approved" } });
    // Once the service no longer holds it, neither the panel nor the thread offers it.
    await card.waitFor({ state: "detached" });
    await eventually(async () => (await page.locator('[data-approval-id="r2"]').count()) === 0, 8000, "the thread's card to go");
  });

  it("SaysTheCallCouldNotConnectWhenTheSocketDropsBeforeReady", async () => {
    const bot = bots.addBot({ name: "Riley" });
    await page.goto(`${service.origin}/plavex/bots/${bot.id}`);
    await page.getByRole("button", { name: "Call", exact: true }).click();
    await eventually(() => framesOf("hello").length === 1, 8000, "the hello");
    voice.call!.drop();
    const panel = page.getByRole("dialog", { name: "Call with Riley" });
    await panel.getByText("Connection lost").waitFor();
    await panel.getByText("Couldn't connect the call. Check your connection and try again.").waitFor();
    await panel.getByRole("button", { name: "Call again" }).waitFor();
  });

  it("OffersNoCallWhenTheServiceSaysCallsAreUnavailable", async () => {
    voice.options = { ...voice.options, available: false };
    const bot = bots.addBot({ name: "Riley" });
    await page.goto(`${service.origin}/plavex/bots/${bot.id}`);
    await page.getByRole("heading", { name: "Riley" }).first().waitFor();
    await eventually(() => service.count("GET", "/plavex/voice") > 0, 5000, "the voice options");
    expect(await page.getByRole("button", { name: "Call", exact: true }).count()).toBe(0);
  });
});
