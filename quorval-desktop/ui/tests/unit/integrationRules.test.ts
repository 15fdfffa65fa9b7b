import { describe, expect, it } from "vitest";
import { accessLine, apiSavedHint, connectBody, ingestLine, methodInForce } from "../../src/settings/integrationRules";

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
