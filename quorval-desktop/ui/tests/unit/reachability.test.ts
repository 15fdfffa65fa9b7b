import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { api } from "../../src/api/client";
import { gatewayFailure, useReachability } from "../../src/api/reachability";
import { createBrowserPlatform } from "../../src/platform/browser";
import { setPlatform } from "../../src/platform/platform";

let answer: () => Response = () => new Response("{}");

describe("what raises the app-wide banner", () => {
  beforeAll(() => setPlatform({ ...createBrowserPlatform(), fetch: async () => answer() } as never));
  afterEach(() => useReachability.setState({ state: "ok" }));

  it.each([
    { name: "a gateway's 503 page", status: 503, type: "text/html", down: true },
    { name: "a gateway's 502 with no type", status: 502, type: null, down: true },
    { name: "a gateway's 504 page", status: 504, type: "text/html; charset=utf-8", down: true },
    { name: "the service's own 503 for one path", status: 503, type: "application/json", down: false },
    { name: "the service's own 503 problem reply", status: 503, type: "application/problem+json", down: false },
    { name: "a 500 of the service", status: 500, type: "application/json", down: false },
  ])("RaisesTheBannerOnlyWhenTheServiceItselfCannotBeReached: $name", async ({ status, type, down }) => {
    expect(gatewayFailure(status, type)).toBe(down);
    answer = () => new Response(type?.includes("json") ? JSON.stringify({ detail: "Busy" }) : "<h1>Down</h1>", { status, headers: type ? { "Content-Type": type } : {} });
    await expect(api.get("/harness/anything")).rejects.toThrow();
    expect(useReachability.getState().state).toBe(down ? "down" : "ok");
  });
});
