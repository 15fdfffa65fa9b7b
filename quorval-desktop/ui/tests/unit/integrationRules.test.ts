import { describe, expect, it } from "vitest";
import { accessLine, apiSavedHint, connectBody, ingestLine, methodInForce, sourceLink } from "../../src/settings/integrationRules";

const base = { id: "i1", label: "EMIS", mention_slug: "emis", vendor: "emis_web" };

describe("integration rules", () => {
  it.each([
    ["emis_web", "api", "screen"],
    ["systmone", "api", "screen"],
    ["oryx", "api", "screen"],
    ["quorval_ehr", "api", "api"],
    ["quorval_ehr", "screen", "screen"],
  ] as const)("%s chosen %s works by %s", (vendor, chosen, method) => {
    expect(methodInForce(vendor, chosen)).toBe(method);
  });

  it("SendsNoAddressForADesktopAppAndOnlyNonEmptyParts", () => {
    expect(connectBody("vision", "  ", "https://vision.test", " https://help.test/a \n\n https://help.test/b\r\n")).toEqual({
      vendor: "vision",
      knowledge_urls: ["https://help.test/a", "https://help.test/b"],
    });
    expect(connectBody("oryx", " Oryx live ", " https://oryx.test ", "")).toEqual({
      vendor: "oryx",
      label: "Oryx live",
      app_url: "https://oryx.test",
    });
  });

  it.each([
    [{ ...base, api_connected: true, access: "desktop" }, "Direct API · reads the record straight from the EHR"],
    [{ ...base, access: "desktop" }, "Screen control · desktop app, driven on your machine"],
    [{ ...base, base_url: "https://app.oryx.test/login" }, "Screen control · app.oryx.test"],
    [base, "Not connected — add an API key, or an app URL for screen control"],
  ])("%o", (integration, line) => {
    expect(accessLine(integration)).toBe(line);
  });

  it.each([
    [{ url: "https://h.test/", ok: true, index: true, found: 12, note: "3 skipped" }, "index — found 12 articles · 3 skipped"],
    [{ url: "https://h.test/a", ok: true, title: "Booking recalls" }, "Booking recalls"],
    [{ url: "https://h.test/b", ok: false }, "Fetch failed"],
    [{ url: "https://h.test/c", ok: false, error: "404" }, "404"],
  ])("%o", (entry, line) => {
    expect(ingestLine(entry)).toBe(line);
  });

  it("SaysWhichHalfOfTheApiConnectionIsStillMissing", () => {
    expect(apiSavedHint({ ...base, has_api_key: true })).toBe("Key saved — now add the FHIR base URL above so Quorval can connect.");
    expect(apiSavedHint({ ...base, fhir_base_url: "https://fhir.test" })).toBe(
      "URL saved — now paste the API key from your EHR so Quorval can connect.",
    );
    expect(apiSavedHint({ ...base, fhir_base_url: "https://fhir.test", has_api_key: true })).toBeNull();
  });
});

describe("knowledge source links", () => {
  it.each([
    ["https://help.example/article?id=1", { href: "https://help.example/article?id=1", host: "help.example" }],
    ["http://intranet.local/page", { href: "http://intranet.local/page", host: "intranet.local" }],
    [" https://help.example/x ", { href: "https://help.example/x", host: "help.example" }],
    ["file:///etc/passwd", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["ms-settings:privacy", null],
    ["quorval://open", null],
    ["//evil.example/x", null],
    ["help.example/article", null],
    ["", null],
    [null, null],
    [42, null],
  ])("OpensOnlyWebAddresses %s", (url, link) => {
    expect(sourceLink(url)).toEqual(link);
  });
});
