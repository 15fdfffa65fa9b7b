import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BrowserInputQueue, clickCount, isDrag, keyAction, pagePoint, type BrowserInput } from "../../src/liveView/browserInput";
import { classifyHelp, continuationMessage, frameInfo, summarizeBrowser } from "../../src/liveView/browserSummary";
import { checkHandoff } from "../../src/liveView/NativeHandoffCard";

describe("input to the service's browser", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function queue(fail: (i: BrowserInput) => boolean = () => false) {
    const sent: BrowserInput[] = [];
    const q = new BrowserInputQueue({
      send: async (i) => {
        sent.push(i);
        if (fail(i)) throw new Error("no");
      },
    });
    return { q, sent };
  }

  it("sends quick typing as one type event 250 ms after the last key", async () => {
    const { q, sent } = queue();
    q.typeChar("a");
    await vi.advanceTimersByTimeAsync(200);
    q.typeChar("b");
    q.typeChar("c");
    await vi.advanceTimersByTimeAsync(249);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([{ kind: "type", text: "abc" }]);
  });

  it("sends pending typing before any other input, in order", async () => {
    const { q, sent } = queue();
    q.typeChar("x");
    q.typeChar("y");
    await q.send({ kind: "key", key: "Enter" });
    expect(sent).toEqual([
      { kind: "type", text: "xy" },
      { kind: "key", key: "Enter" },
    ]);
  });

  it("sums wheel movement into one scroll 160 ms after it starts", async () => {
    const { q, sent } = queue();
    q.scroll(40);
    await vi.advanceTimersByTimeAsync(100);
    q.scroll(60);
    await vi.advanceTimersByTimeAsync(60);
    expect(sent).toEqual([{ kind: "scroll", dy: 100 }]);
  });

  it("remembers an input that did not reach the page and keeps the later ones going", async () => {
    const failures: unknown[] = [];
    const sent: BrowserInput[] = [];
    const q = new BrowserInputQueue({
      send: async (i) => {
        sent.push(i);
        if (i.kind === "key") throw new Error("gone");
      },
      onFailure: (e) => failures.push(e),
    });
    void q.send({ kind: "key", key: "Tab" });
    q.typeChar("z");
    await q.drain();
    expect(q.failed).toBe(true);
    expect(failures).toHaveLength(1);
    expect(sent.map((s) => s.kind)).toEqual(["key", "type"]);
  });

  it.each([
    [{ key: "a" }, { kind: "char", text: "a" }],
    [{ key: "Enter" }, { kind: "key", key: "Enter" }],
    [{ key: "ArrowLeft", shiftKey: true }, { kind: "key", key: "Shift+ArrowLeft" }],
    [{ key: "End", shiftKey: true }, { kind: "key", key: "Shift+End" }],
    [{ key: "Backspace", shiftKey: true }, { kind: "key", key: "Backspace" }],
    [{ key: "a", ctrlKey: true }, { kind: "key", key: "ControlOrMeta+a" }],
    [{ key: "A", metaKey: true }, { kind: "key", key: "ControlOrMeta+a" }],
    [{ key: "c", ctrlKey: true }, null],
    [{ key: "Shift", shiftKey: true }, null],
    [{ key: "F5" }, null],
  ])("key %j means %j", (e, expected) => {
    expect(keyAction({ shiftKey: false, ctrlKey: false, metaKey: false, altKey: false, ...e })).toEqual(expected);
  });

  it("maps clicks to page pixels, clamps them, and counts at most three", () => {
    expect(pagePoint(100, 50, { width: 400, height: 300 }, { width: 1600, height: 1200 })).toEqual({ x: 400, y: 200 });
    expect(pagePoint(500, -5, { width: 400, height: 300 }, { width: 1600, height: 1200 })).toEqual({ x: 1599, y: 0 });
    expect([clickCount(1), clickCount(2), clickCount(5)]).toEqual([undefined, 2, 3]);
    expect(isDrag({ x: 0, y: 0 }, { x: 3, y: 2 })).toBe(false);
    expect(isDrag({ x: 0, y: 0 }, { x: 5, y: 0 })).toBe(true);
  });
});

describe("browser summary", () => {
  it("follows view events: tab position, closing, restoring and popups", () => {
    const s = summarizeBrowser([
      { type: "browser_view", state: "open", url: "https://ehr.example/a", title: "A", tab_index: 1, tab_count: 2 },
      { type: "browser_view", state: "popup", url: "https://ehr.example/a", popup_url: "https://pop.example/x", tab_index: 1, tab_count: 2 },
    ]);
    expect(s).toMatchObject({ seen: true, open: true, url: "https://ehr.example/a", tabIndex: 2, tabCount: 2, generation: 2 });
    expect(s.popupNote).toBe("The page opened a popup in a background tab (pop.example).");
    const refused = summarizeBrowser([{ type: "browser_view", state: "popup_refused" }]);
    expect(refused.popupNote).toBe("The page tried to open a popup — refused, too many tabs are already open.");
    const closed = summarizeBrowser([
      { type: "browser_view", state: "open", url: "https://ehr.example/a", title: "A" },
      { type: "browser_view", state: "closed", restored: true, resume_url: "https://ehr.example/a" },
    ]);
    expect(closed).toMatchObject({ open: false, url: "", title: "", restored: true, resumeUrl: "https://ehr.example/a" });
  });

  it("opens and ends help requests, and lists downloads", () => {
    const s = summarizeBrowser([
      { type: "browser_user_needed", user_action: "captcha", reason: "x" },
      { type: "browser_download", filename: "", size: 10 },
    ]);
    expect(s.help?.button).toBe("Complete security check");
    expect(s.downloads).toEqual([{ filename: "(unnamed file)", size: 10, error: null }]);
    expect(summarizeBrowser([{ type: "browser_user_needed", user_action: "manual" }, { type: "browser_takeover", active: false }]).help).toBeNull();
    expect(summarizeBrowser([{ type: "browser_user_needed", user_action: "manual" }, { type: "browser_user_answered" }]).help).toBeNull();
  });

  it.each([
    [undefined, "Enter the one-time code sent to your phone", "verification_code"],
    [undefined, "Two-factor authentication is required", "verification_code"],
    [undefined, "Solve the captcha", "captcha"],
    [undefined, "Please log in to continue", "sign_in"],
    [undefined, "Pick the right clinic", "manual"],
    ["approve_sign_in", "", "approve_sign_in"],
    ["clarification", "What is the patient's password?", "sign_in"],
  ])("a request of kind %s with reason %j is %s", (kind, reason, expected) => {
    expect(classifyHelp(kind, reason).kind).toBe(expected);
  });

  it("turns a question about whom a referral is addressed to into a clarification, but never a sign-in", () => {
    expect(classifyHelp("manual", "Who should this referral letter be addressed to?")).toMatchObject({
      kind: "clarification",
      question: "Who should the referral be addressed to?",
      button: "Reply in chat",
    });
    expect(classifyHelp("clarification", "x".repeat(300)).question).toHaveLength(240);
    expect(classifyHelp("clarification", "  ").question).toBe("Please reply in chat to continue.");
  });

  it("reads a frame's headers", () => {
    const h = new Headers({
      "X-Browser-Url": encodeURIComponent("https://ehr.example/p?q=1"),
      "X-Browser-Title": encodeURIComponent("Clinic – home"),
      "X-Browser-User-Action": "sign_in",
      "X-Browser-Auth-Completed": "1",
      "X-Browser-Tab": "2/3",
    });
    expect(frameInfo(h)).toEqual({
      url: "https://ehr.example/p?q=1",
      title: "Clinic – home",
      userAction: "sign_in",
      authCompleted: true,
      tabIndex: 2,
      tabCount: 3,
    });
    expect(frameInfo(new Headers({ "X-Browser-Title": "%E0%A4%A" }))).toMatchObject({ title: "%E0%A4%A", tabIndex: null });
  });

  it("asks to reopen at the last address as a JSON string, or at an authorized one without it", () => {
    expect(continuationMessage('https://ehr.example/a"b')).toContain(
      ' Open the last visited application address directly: "https://ehr.example/a\\"b". This is a navigation hint',
    );
    expect(continuationMessage(null)).toMatch(/ No safe last application address was retained\. .*URL parameters\.$/);
  });

  it("refuses a native handoff whose ids changed", () => {
    const expected = { sessionId: "s1", handoffId: "h1", reviewId: "r1", patientId: "p1" };
    const reply = { handoff_id: "h1", session_id: "s1", review_id: "r1", patient_id: "p1", resume_allowed: true };
    expect(checkHandoff(reply, expected).resume_allowed).toBe(true);
    expect(() => checkHandoff({ ...reply, review_id: "r2" }, expected)).toThrow("The linked native review changed. Reopen the current browser task.");
  });
});
