import { webcrypto } from "node:crypto";
import { describe, expect, it } from "vitest";
import { bytesToBase64 } from "../../src/platform/platform";
import { bindAddress, bindAll, canonicalJson, checkApproval, installState, libraryRowAction, procedureProblem, type CatalogEntry } from "../../src/skills/sharing";

const subtle = webcrypto.subtle as unknown as SubtleCrypto;

async function signer() {
  const pair = (await subtle.generateKey({ name: "Ed25519" }, true, ["sign", "verify"])) as CryptoKeyPair;
  const raw = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
  return {
    key: { key_id: "k1", algorithm: "Ed25519", public_key: bytesToBase64(raw) },
    sign: async (text: string) => bytesToBase64(new Uint8Array(await subtle.sign({ name: "Ed25519" }, pair.privateKey, new TextEncoder().encode(text)))),
  };
}

describe("canonical JSON", () => {
  it("sorts keys at every level, drops undefined and keeps array order", () => {
    expect(canonicalJson({ b: 1, a: { d: [3, { z: 1, y: "x" }], c: undefined } })).toBe('{"a":{"d":[3,{"y":"x","z":1}]},"b":1}');
  });
});

describe("approval check", () => {
  const entry = { package_id: "pkg", version: "2", sha256: "abc", verified: false };
  const payload = { package_id: "pkg", version: "2", sha256: "abc", scope: "clinic:c1", key_id: "k1" };

  it("verifies a payload whose keys arrive in another order, and fails a tampered one", async () => {
    const s = await signer();
    const signature = await s.sign(canonicalJson(payload));
    const reordered = { scope: "clinic:c1", key_id: "k1", version: "2", sha256: "abc", package_id: "pkg" };
    const envelope = { v: 1, alg: "Ed25519", key_id: "k1", signature, payload: reordered };
    expect(await checkApproval({ ...entry, envelope }, "clinic:c1", [s.key], subtle)).toBe("verified");
    const forged = await s.sign(canonicalJson({ ...payload, version: "1" }));
    expect(await checkApproval({ ...entry, envelope: { ...envelope, signature: forged } }, "clinic:c1", [s.key], subtle)).toBe("fail");
  });

  it("fails an unknown key, another scope or another package, whatever the server says", async () => {
    const s = await signer();
    const envelope = { v: 1, alg: "Ed25519", key_id: "k1", signature: await s.sign(canonicalJson(payload)), payload };
    const trusted = { ...entry, verified: true };
    expect(await checkApproval({ ...trusted, envelope: { ...envelope, key_id: "k9", payload: { ...payload, key_id: "k9" } } }, "clinic:c1", [s.key], subtle)).toBe("fail");
    expect(await checkApproval({ ...trusted, envelope }, "library", [s.key], subtle)).toBe("fail");
    expect(await checkApproval({ ...trusted, sha256: "def", envelope }, "clinic:c1", [s.key], subtle)).toBe("fail");
  });

  it("falls back to the server's word only without an envelope or without Ed25519", async () => {
    const s = await signer();
    const envelope = { v: 1, alg: "Ed25519", key_id: "k1", signature: "AA==", payload };
    expect(await checkApproval({ ...entry, verified: true }, "clinic:c1", [])).toBe("server");
    expect(await checkApproval(entry, "clinic:c1", [])).toBe("fail");
    expect(await checkApproval({ ...entry, verified: true, envelope }, "clinic:c1", [s.key], null)).toBe("server");
  });

  it("lets nobody install an entry whose approval fails", () => {
    const e: CatalogEntry = { id: "e", name: "n", status: "published", can_install: true };
    expect(installState(e, "verified")).toBe("install");
    expect(installState(e, "fail")).toBe("unavailable");
    expect(installState({ ...e, installed: { skill_id: "s", up_to_date: false } }, "server")).toBe("update");
  });
});

describe("binding addresses", () => {
  it.each([
    ["EHR.example.com:8443/app/login?x=1#top", { origin: "https://ehr.example.com:8443", hint: "Quorval uses https://ehr.example.com:8443 — the website, not the page." }],
    ["https://ehr.example.com", { origin: "https://ehr.example.com", hint: "Replaces {{ehr}} in the approved skill." }],
    ["http://localhost:3000", { origin: "http://localhost:3000", hint: "Replaces {{ehr}} in the approved skill." }],
    ["http://[::1]:8080/", { origin: "http://[::1]:8080", hint: "Replaces {{ehr}} in the approved skill." }],
    ["http://ehr.example.com", { error: "It must use https:// — Quorval never sends a skill to an unencrypted site." }],
    ["ftp://files.example.com", { error: "Use the address you open in the browser, starting https://." }],
    ["ehr example com", { error: "That isn't a website address." }],
    ["ehr.example.com:999999", { error: "That isn't a website address." }],
  ])("%s", (typed, result) => expect(bindAddress(typed, "{{ehr}}")).toEqual(result));

  it("refuses two slots on one origin before any preview", () => {
    const slots = [
      { slot: "a", placeholder: "{{a}}" },
      { slot: "b", placeholder: "{{b}}" },
    ];
    expect(bindAll(slots, { a: "ehr.test/x", b: "https://EHR.test" })).toMatchObject({ origins: null, problem: "Each website of this skill needs its own address." });
    expect(bindAll(slots, { a: "ehr.test", b: "labs.test" }).origins).toEqual({ a: "https://ehr.test", b: "https://labs.test" });
  });
});

describe("library list rows", () => {
  const taught: CatalogEntry = { id: "l", name: "n", status: "published", kind: "library_package" };
  const procedure: CatalogEntry = { ...taught, kind: "markdown" };
  const outdated = { skill_id: "s", row_version: 3, up_to_date: false };
  it.each([
    ["a taught skill whose approval verifies", taught, "verified", "add"],
    ["a taught skill signed with a key this server doesn't know", taught, "fail", "unsigned"],
    ["a written procedure whose approval fails", procedure, "fail", "unsigned"],
    ["a written procedure whose approval is still being checked", procedure, "checking", "none"],
    ["a written procedure the server vouches for", procedure, "server", "add"],
    ["a written procedure already added", { ...procedure, installed: { skill_id: "s" } }, "verified", "installed"],
    ["an installed copy that is up to date, even while checking", { ...taught, installed: { skill_id: "s", up_to_date: true } }, "checking", "installed"],
    ["an outdated installed copy", { ...taught, installed: outdated }, "verified", "update"],
    ["an outdated copy whose new version doesn't verify", { ...taught, installed: outdated }, "fail", "unsigned"],
    ["a submission still waiting for review", { ...taught, status: "pending_review" }, "checking", "none"],
    ["a skill this clinic may not install", { ...taught, can_install: false }, "verified", "none"],
  ] as const)("%s", (_, entry, approval, action) => expect(libraryRowAction(entry, approval)).toBe(action));
});

describe("written procedure", () => {
  it("needs a name, when to use it and steps, and a short name", () => {
    expect(procedureProblem({ name: "Refer", description: "  ", body: "1. Open" })).toBe("A name, when to use it and its steps are all needed.");
    expect(procedureProblem({ name: "x".repeat(121), description: "d", body: "b" })).toBe("Keep the name to 120 characters.");
    expect(procedureProblem({ name: "Refer", description: "For referrals", body: "1. Open the form" })).toBeNull();
  });
});
