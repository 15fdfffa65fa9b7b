import { describe, expect, it, vi } from "vitest";
import { apiErrorFromBody } from "../../src/api/errors";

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
    ["unreadable body", 502, {}, "Request failed (502)", "UNKNOWN_ERROR"],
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
    await expect(client.api.get("/auth/me")).rejects.toMatchObject({ status: 401, message: "Request failed (401)" });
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
