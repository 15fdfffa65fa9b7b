import { formatWhen } from "../../src/ui/format";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { AnswerBody } from "../../src/chat/Answer";
import { ApiError } from "../../src/api/errors";
import {
  applyFailure,
  applyStreamMessage,
  awaitingTitle,
  findServerMessageId,
  finishAnswer,
  listTime,
  type AnswerState,
  type ShownMessage,
} from "../../src/chat/chatStream";
import { Markdown, parseTokens } from "../../src/chat/markdown";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const start = (): AnswerState => ({
  message: { id: "a", role: "assistant", content: "", verification: null, citations: null, streaming: true, status: null },
  createdId: null,
});
const run = (lines: unknown[], from = start()) => lines.reduce<AnswerState>(applyStreamMessage, from);

describe("building an answer from its stream", () => {
  it("InsertsExactlyOneBlankLineWhereAStatusCameBetweenTwoChunks", () => {
    const s = run([
      { type: "status", status_message: "Searching guidance" },
      { type: "content", content: "First part.\n" },
      { type: "status", status_message: "Checking sources" },
      { type: "status", status_message: "Still checking" },
      { type: "content", content: "\nSecond part." },
      { type: "content", content: " More." },
    ]);
    expect(s.message.content).toBe("First part.\n\nSecond part. More.");
    expect(s.message.status).toBeNull();
  });

  it.each([
    [{ type: "status", status_message: "Reading NICE" }, "Reading NICE"],
    [{ type: "tool_call", status_message: "Looking up BNF" , tool_name: "bnf" }, "Looking up BNF"],
    [{ type: "tool_call", tool_name: "web_search" }, "Using web_search…"],
  ])("ShowsTheProgressLine %#", (line, expected) => {
    expect(run([line]).message.status).toBe(expected);
  });

  it("TakesTheNewConversationIdVerificationAndCitations", () => {
    const s = run([
      { type: "metadata", metadata_type: "conversation_created", data: { id: "c9" } },
      { type: "metadata", metadata_type: "verification", data: { status: "verified" } },
      { type: "metadata", metadata_type: "citations", data: { items: [{ id: 1, domain: "nice.org.uk" }, { id: "2" }, { id: 0 }] } },
      { type: "done" },
    ]);
    expect(s.createdId).toBe("c9");
    expect(s.message.verification).toEqual({ status: "verified" });
    expect(s.message.citations).toEqual({ count: 2, items: [{ id: 1, domain: "nice.org.uk" }, { id: 2 }] });
    expect(run([{ type: "metadata", metadata_type: "conversation_created", data: { conversation_id: "c7", id: "x" } }]).createdId).toBe("c7");
    expect(run([{ type: "metadata", metadata_type: "citations", data: { items: [], count: 5 } }]).message.citations!.count).toBe(5);
  });

  it("TurnsAnErrorOrFailureIntoTheAnswerOnlyWhenNothingArrived", () => {
    expect(run([{ type: "error", error: "model unavailable" }]).message).toMatchObject({ content: "", failed: "Your question was not answered. model unavailable." });
    const partial = run([{ type: "content", content: "Partial" }, { type: "error", error: "cut" }]);
    expect(partial.message.content).toBe("Partial");
    expect(partial.message.failed).toBeUndefined();
    // The failure is a sentence of what failed and what to do, never the transport's own words.
    expect(applyFailure(start(), new ApiError(500, "UNKNOWN_ERROR", "Internal Server Error")).message.failed).toBe("Your question was not answered. Try again.");
    expect(applyFailure(start(), new TypeError("Failed to fetch")).message.failed).toBe(
      "Your question was not answered. Quorval can’t reach the service right now. It will reconnect on its own.",
    );
    expect(applyFailure(start(), new ApiError(503, "busy", "The assistant is busy")).message.failed).toBe("Your question was not answered. The assistant is busy.");
    expect(applyFailure(partial, new TypeError("Failed to fetch")).message).toEqual(partial.message);
    const done = finishAnswer(run([{ type: "status", status_message: "x" }]));
    expect(done.message).toMatchObject({ streaming: false, status: null, pendingBreak: false });
  });

  it("IgnoresLinesItDoesNotKnow", () => {
    expect(run([null, "text", { type: "ping" }, { type: "content" }])).toEqual(start());
  });
});

describe("finding the answer on the server", () => {
  const messages = [
    { id: "m1", role: "assistant", content: "Same" },
    { id: "m2", role: "user", content: "Same" },
    { id: "m3", role: "assistant", content: "Same" },
    { id: "m4", role: "assistant", content: "Other" },
  ];
  it("TakesTheLastAssistantMessageWithExactlyTheSameText", () => {
    expect(findServerMessageId(messages, "Same")).toBe("m3");
    expect(findServerMessageId(messages, "Same ")).toBeNull();
  });
});

describe("conversation list", () => {
  const now = Date.parse("2026-12-15T12:00:00Z");
  it.each([
    ["a young untitled conversation", [{ is_title_generated: false, created_at: "2026-12-15T11:59:00Z" }], true],
    ["an untitled one older than 90 s", [{ is_title_generated: false, created_at: "2026-12-15T11:58:00Z" }], false],
    ["a young titled one", [{ is_title_generated: true, created_at: "2026-12-15T11:59:50Z" }], false],
    ["one without a creation time", [{ is_title_generated: false, created_at: null }], false],
  ])("PollsFor %s: %s", (_name, items, expected) => {
    expect(awaitingTitle(items, now)).toBe(expected);
  });

  it("ShowsTheTimeTodayAndTheDayOtherwise", () => {
    const today = new Date(2026, 11, 15, 16, 0);
    const morning = new Date(2026, 11, 15, 9, 5);
    const earlier = new Date(2026, 10, 3, 9, 5);
    expect(listTime(morning.toISOString(), today)).toBe(formatWhen(morning, "time"));
    expect(listTime(earlier.toISOString(), today)).toBe(formatWhen(earlier, "dayMonth"));
    expect(listTime(earlier.toISOString(), today)).not.toContain("2026");
    expect(listTime(null, today)).toBe("");
  });
});

describe("rendering an answer", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  function render(message: Partial<ShownMessage>) {
    const host = document.body.appendChild(document.createElement("div"));
    const full: ShownMessage = { id: "a", role: "assistant", content: "", verification: null, citations: null, ...message };
    act(() => createRoot(host).render(<AnswerBody message={full} />));
    return host;
  }

  it("ShowsACiteOfKnownSourcesAsAChipAndUnknownNumbersAsPlainText", () => {
    const host = render({
      content: "Start statins <cite>1, 2, 9</cite>. Unlisted <cite>7</cite> and <cite>7,8</cite>.",
      citations: { count: 2, items: [{ id: 1, domain: "nice.org.uk" }, { id: 2, name: "BNF" }] },
    });
    const chips = host.querySelectorAll(".chat-chip");
    expect([...chips].map((c) => c.textContent)).toEqual(["nice.org.uk+1"]);
    expect(host.textContent).toContain("Unlisted Source 7 and Sources 7, 8.");
  });

  it("LabelsAChipByNameThenNumberWhenTheSourceHasNoDomain", () => {
    const host = render({ content: "<cite>3</cite><cite>4</cite>", citations: { count: 2, items: [{ id: 3, name: "BNF" }, { id: 4 }] } });
    expect([...host.querySelectorAll(".chat-chip")].map((c) => c.textContent)).toEqual(["BNF", "Source 4"]);
  });

  it("RendersMarkupFromTheServiceAsText", () => {
    const host = render({ content: 'Hi <img src=x onerror="alert(1)"> [x](javascript:alert(1)) **bold**' });
    expect(host.querySelector("img")).toBeNull();
    expect(host.querySelector("a")).toBeNull();
    expect(host.querySelector("strong")!.textContent).toBe("bold");
    expect(host.textContent).toContain('<img src=x onerror="alert(1)">');
  });

  it("ParsesHeadingsListsTablesAndCode", () => {
    const tokens = parseTokens("## Plan\n1. Rest\n2. Fluids\n\n| Drug | Dose |\n|---|---|\n| A | 5 mg |\n\n```\nx\n```\n- a\n- b").filter((t) => t.type !== "space");
    expect(tokens.map((t) => t.type)).toEqual(["heading", "list", "table", "code", "list"]);
  });

  it("RendersTablesQuotesCodeAndCitationsAsElementsAndRawHtmlAsText", () => {
    const host = document.body.appendChild(document.createElement("div"));
    const root = createRoot(host);
    const source = [
      "| Drug | Dose |",
      "|---|---|",
      "| **A** | 5 mg <cite>1, 2</cite> |",
      "",
      "> Seen by *Dr Hale*",
      "",
      "`code` and <img src=x onerror=alert(1)> and [bad](javascript:alert(1)) and [good](https://nice.test/)",
    ].join("\n");
    act(() => root.render(<Markdown source={source} options={{ renderCite: (n, key) => <sup key={key}>{n.join("+")}</sup> }} />));
    expect(host.querySelectorAll("table td")).toHaveLength(2);
    expect(host.querySelector("td strong")?.textContent).toBe("A");
    expect(host.querySelector("td sup")?.textContent).toBe("1+2");
    expect(host.querySelector("blockquote em")?.textContent).toBe("Dr Hale");
    expect(host.querySelector("code")?.textContent).toBe("code");
    expect(host.querySelectorAll("img")).toHaveLength(0);
    expect(host.textContent).toContain("<img src=x onerror=alert(1)>");
    expect([...host.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://nice.test/"]);
    act(() => root.unmount());
    host.remove();
  });
});
