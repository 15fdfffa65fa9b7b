import { describe, expect, it, vi } from "vitest";
import {
  ApiError,
  apiErrorFromBody,
  errorMessage,
  errorSentence,
  failureText,
  reconnectSentence,
  tooLargeSentence,
  unreachableSentence,
} from "../../src/api/errors";
import { sizeText, uploadProblem } from "../../src/settings/knowledgeRules";
import { statusLabel, versionLabel } from "../../src/ui/labels";

describe("error replies", () => {
  it.each([
    ["detail list with and without msg", 422, { detail: [{ msg: "x" }, { loc: ["body"] }] }, "x. Invalid request value", "UNKNOWN_ERROR"],
    ["errors entry with a field", 422, { errors: [{ msg: "Value error, too short", loc: ["body", "first_name"] }] }, "First name: too short", "UNKNOWN_ERROR"],
    [
      "errors keep three entries, field from the last string of loc",
      422,
      { errors: [{ msg: "a", loc: ["body", "x", 0] }, { msg: "b" }, { nomsg: 1 }, { msg: "c", loc: ["body"] }, { msg: "d" }] },
      "X: a. b. c",
      "UNKNOWN_ERROR",
    ],
    ["errors win over message and detail", 400, { errors: [{ msg: "e" }], message: "m", detail: "d" }, "e", "UNKNOWN_ERROR"],
    ["message wins over detail", 400, { message: "m", detail: "d" }, "m", "UNKNOWN_ERROR"],
    ["nested message object", 400, { message: { message: "inner" } }, "inner", "UNKNOWN_ERROR"],
    ["detail object gives message and code", 409, { detail: { message: "taken", code: "email_taken" } }, "taken", "email_taken"],
    ["body code wins", 409, { code: "c1", detail: { code: "c2", message: "m" } }, "m", "c1"],
    ["unreadable body", 502, {}, unreachableSentence, "UNKNOWN_ERROR"],
    ["empty errors list falls through", 400, { errors: [], detail: "d" }, "d", "UNKNOWN_ERROR"],
  ])("%s", (_name, status, body, message, code) => {
    const e = apiErrorFromBody(status, body);
    expect(e.message).toBe(message);
    expect(e.code).toBe(code);
    expect(e.status).toBe(status);
  });

  it("KeepsDetailsFromTheBodyOrAnObjectDetail", () => {
    expect(apiErrorFromBody(400, { details: { a: 1 }, detail: { b: 2 } }).details).toEqual({ a: 1 });
    expect(apiErrorFromBody(400, { detail: { b: 2 } }).details).toEqual({ b: 2 });
    expect(apiErrorFromBody(400, { detail: [{ msg: "x" }] }).details).toBeUndefined();
  });
});

describe("error replies without the service's words", () => {
  // What a proxy in front of the service answers: its own HTML page, or nothing at all.
  const html = (status: number) => `<html><head><title>${status}</title></head><body><center><h1>${status}</h1></center><hr><center>nginx</center></body></html>`;
  it.each([
    [413, html(413), tooLargeSentence],
    [413, "", tooLargeSentence],
    [502, html(502), unreachableSentence],
    [504, html(504), unreachableSentence],
    [503, "", unreachableSentence],
    [500, html(500), "The service ran into a problem. Try again."],
    [404, html(404), "That item could not be found. It may have been removed."],
    [403, "", "You don’t have access to this."],
    [429, html(429), "Too many requests just now. Wait a moment and try again."],
    [400, html(400), "The service could not accept this request."],
    [418, "", "The service could not carry out this request."],
  ])("Status %s with the body %j reads as the status's own sentence", async (status, body, sentence) => {
    vi.resetModules();
    const { setPlatform } = await import("../../src/platform/platform");
    const { createBrowserPlatform } = await import("../../src/platform/browser");
    const client = await import("../../src/api/client");
    const errors = await import("../../src/api/errors");
    setPlatform({
      ...createBrowserPlatform(),
      fetch: async () => new Response(body || null, { status, headers: body ? { "Content-Type": "text/html" } : {} }),
    });
    const form = new FormData();
    form.append("file", new Blob(["x"]), "policy.pdf");
    const failure = await client.api.upload("/navomer/knowledge/documents", form).catch((e: unknown) => e);
    expect(failure).toMatchObject({ status, message: sentence, fromStatus: true });
    // What an upload's problem line and a tab's message line show.
    expect(errors.errorMessage(failure, "Something went wrong")).toBe(sentence);
  });

  it("SaysTheServicesLimitRefusedAFileTheScreensOwnLimitLetGo", () => {
    const limits = { allowed_extensions: [".pdf"], max_file_bytes: 10 * 1024 * 1024, max_documents: 10 };
    const file = { name: "policy.pdf", size: 3 * 1024 * 1024 };
    expect(uploadProblem(file, limits)).toBeNull();
    expect(sizeText(limits.max_file_bytes)).toBe("10.0 MB");
    const line = errorMessage(apiErrorFromBody(413, {}), "Something went wrong");
    expect(line).toBe(tooLargeSentence);
    expect(line).toMatch(/^The service refused this file as too large/);
    // No size of its own beside the screen's "up to 10.0 MB each".
    expect(line).not.toMatch(/\d/);
  });

  it("ShowsTheTooLargeSentenceOverAScreensFallbackWhenTheServiceSentOnlyAReason", () => {
    expect(errorMessage(new ApiError(413, "x", "Request Entity Too Large"), "Something went wrong")).toBe(tooLargeSentence);
    expect(errorMessage(new ApiError(413, "too_big", "Files over 10 MB are refused."), "x")).toBe("Files over 10 MB are refused.");
  });
});

describe("plain requests", () => {
  it("CallsTheUnauthorizedHandlerOnA401AndStillRejects", async () => {
    vi.resetModules();
    const { setPlatform } = await import("../../src/platform/platform");
    const { createBrowserPlatform } = await import("../../src/platform/browser");
    const client = await import("../../src/api/client");
    const fetchMock = vi.fn(async () => new Response("not json", { status: 401 }));
    setPlatform({ ...createBrowserPlatform(), fetch: fetchMock });
    const handler = vi.fn();
    client.setUnauthorizedHandler(handler);
    await expect(client.api.get("/auth/me")).rejects.toMatchObject({ status: 401, message: "Your session has ended. Sign in again." });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("SendsTheHeadersAndAnswersNothingFor204", async () => {
    vi.resetModules();
    const { setPlatform } = await import("../../src/platform/platform");
    const { createBrowserPlatform } = await import("../../src/platform/browser");
    const client = await import("../../src/api/client");
    const seen: RequestInit[] = [];
    setPlatform({
      ...createBrowserPlatform(),
      fetch: async (_url: string, init?: RequestInit) => {
        seen.push(init!);
        return new Response(null, { status: 204 });
      },
    });
    await expect(client.api.post("/x", { a: 1 })).resolves.toBeUndefined();
    await client.api.get("/y");
    expect(seen[0].headers).toEqual({ "X-Client-Type": "desktop", "Content-Type": "application/json" });
    expect(seen[0].body).toBe('{"a":1}');
    expect(seen[1].headers).toEqual({ "X-Client-Type": "desktop" });
  });
});

describe("texts a clinician reads", () => {
  const fallback = "The patient list could not be loaded.";
  it.each([
    [new ApiError(404, "UNKNOWN_ERROR", "Not Found"), fallback],
    [new ApiError(503, "UNKNOWN_ERROR", "Request failed (503)"), "Quorval can’t reach the service right now. It will reconnect on its own."],
    [new ApiError(502, "UNKNOWN_ERROR", "Bad Gateway", undefined, true), "Quorval can’t reach the service right now. It will reconnect on its own."],
    // The service's own JSON on one path: the service is reachable, only that part is not answering.
    [apiErrorFromBody(503, { detail: "Service Unavailable" }), fallback],
    [new ApiError(500, "UNKNOWN_ERROR", "Internal Server Error"), fallback],
    [new TypeError("Failed to fetch"), "Quorval can’t reach the service right now. It will reconnect on its own."],
    [new ApiError(409, "CONFLICT", "Someone else changed this record; it has been reloaded."), "Someone else changed this record; it has been reloaded."],
    ["not an error", fallback],
  ])("ShowsASentenceFor %s", (error, text) => {
    expect(errorMessage(error, fallback)).toBe(text);
  });

  it("SaysAJson503CameFromTheServiceNotThatTheServiceIsOutOfReach", () => {
    expect(errorSentence("The patient list could not be loaded.", apiErrorFromBody(503, { detail: "Service Unavailable" }))).toBe(
      "The patient list could not be loaded. The service could not answer this just now. Try again in a moment.",
    );
    expect(errorSentence("The patient list could not be loaded.", apiErrorFromBody(503, {}))).toBe("The patient list could not be loaded. " + unreachableSentence);
  });

  it.each([
    ["a service's bare reason", new ApiError(500, "x", "Internal Server Error"), "The archive could not be loaded. Try again."],
    ["a framework's not-found word for a record", new ApiError(404, "x", "Session not found"), "The archive could not be loaded. That item could not be found. It may have been removed."],
    ["a failed connection", new TypeError("Failed to fetch"), "The archive could not be loaded. Quorval can’t reach the service right now. It will reconnect on its own."],
    ["a script's own error", new TypeError("Cannot read properties of undefined (reading 'items')"), "The archive could not be loaded. Quorval can’t reach the service right now. It will reconnect on its own."],
    ["the service's sentence, closed with a stop", new ApiError(409, "x", "The archive is being moved"), "The archive could not be loaded. The archive is being moved."],
    ["nothing at all", undefined, "The archive could not be loaded. Try again."],
  ])("WordsAFailureAsWhatFailedThenWhy: %s", (_name, error, text) => {
    expect(errorSentence("The archive could not be loaded.", error)).toBe(text);
  });

  it("GivesTheTranscriptionReconnectLineWithoutTheSocketsOwnWords", () => {
    const line = reconnectSentence("token fetch failed: Failed to fetch — retry 5 in 4s (audio buffered)");
    expect(line).toBe("Trying again in 4 s.");
    expect(reconnectSentence("connection closed — retry 1 in 0.3s (audio buffered)")).toBe("Trying again in 0.3 s.");
    expect(reconnectSentence("")).toBe("Trying again shortly.");
    expect(errorMessage(new ApiError(404, "x", "Session not found"), "This session could not be found.")).toBe("This session could not be found.");
  });

  it("NeverPassesAProtocolWordThroughAsAFailureLine", () => {
    expect(failureText(new ApiError(404, "x", "Not Found"))).toBe("That item could not be found. It may have been removed.");
    expect(failureText(new ApiError(503, "x", "Request failed (503)"))).toBe("Quorval can’t reach the service right now. It will reconnect on its own.");
    expect(failureText("Request failed (500)")).toBe("Something went wrong. Try again.");
    expect(failureText(new DOMException("Permission denied", "NotAllowedError"))).toBe("Permission denied");
  });

  it.each([
    ["awaiting_user", "Waiting for you"],
    ["awaiting_approval", "Waiting for approval"],
    ["running", "Running"],
    ["COMPLETED", "Completed"],
    ["needs_more_info", "Needs more info"],
    ["", "—"],
    [null, "—"],
  ])("LabelsTheStatus %s", (status, label) => {
    expect(statusLabel(status, "—")).toBe(label);
  });

  it.each([
    ["1.4.2", "v1.4.2"],
    ["2.0.0-beta.1", "v2.0.0-beta.1"],
    ["browser-dev", "Development build"],
    ["e2e-3f9a1c", "Development build"],
    [null, "—"],
  ])("NamesTheBuild %s", (version, label) => {
    expect(versionLabel(version)).toBe(label);
  });
});
