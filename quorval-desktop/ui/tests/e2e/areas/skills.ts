// The skills part of the service: skills, teach drafts, learned skills, runs, the catalog and the library.
import type { AreaRequest, StandInArea } from "../standIn";

type Json = Record<string, unknown>;

export class SkillsArea implements StandInArea {
  skills: Json[] = [];
  drafts = new Map<string, Json>();
  draftList: Json[] = [];
  learned: Json[] = [];
  readiness = new Map<string, Json>();
  runs = new Map<string, Json[]>();
  reports = new Map<string, Json>();
  /** null answers 404, as a server without the inputs endpoint. */
  inputs = new Map<string, Json | null>();
  catalog: Json[] = [];
  catalogRoles: string[] = [];
  library: Json[] = [];
  libraryReviewer = false;
  signingKeys: Json[] = [];
  /** Written procedures sent for the library's review. */
  procedures: Json[] = [];
  /** What inspecting a package answers, and each inspect and install as its form fields. */
  inspection: Json | null = null;
  readonly packageCalls: { action: string; fields: Record<string, string>; archiveName: string | null }[] = [];
  /** Learned skills' saves and removals, as sent. */
  readonly learnedCalls: { name: string; method: string; body: unknown; query: string }[] = [];
  learnedReplaced: string[] = [];
  /** Correction suggestions by skill id; missing answers none. */
  readonly suggestions = new Map<string, Json[]>();
  /** Earlier package versions by skill id. */
  readonly previousVersions = new Map<string, { version: string; sha256: string }[]>();
  /** Reviewers' and managers' decisions on catalog and library entries, as sent. */
  readonly decisions: { where: string; id: string; action: string; body: unknown }[] = [];
  /** Autonomy changes, notes, corrections and trials done for real, as sent. */
  readonly skillCalls: { skillId: string; action: string; body: unknown }[] = [];
  /** Answers for the next request of "METHOD /path": a status and body, used once. */
  readonly once = new Map<string, { status: number; body: unknown }>();
  private seq = 0;

  reset(): void {
    this.skills = [];
    this.drafts.clear();
    this.draftList = [];
    this.learned = [];
    this.readiness.clear();
    this.runs.clear();
    this.reports.clear();
    this.inputs.clear();
    this.catalog = [];
    this.catalogRoles = [];
    this.library = [];
    this.libraryReviewer = false;
    this.signingKeys = [];
    this.procedures = [];
    this.once.clear();
    this.inspection = null;
    this.packageCalls.length = 0;
    this.learnedCalls.length = 0;
    this.learnedReplaced = [];
    this.suggestions.clear();
    this.previousVersions.clear();
    this.skillCalls.length = 0;
    this.decisions.length = 0;
  }

  /** A package skill's switch, versions, rollback and removal, each at the skill's current row version. */
  private packageSkillRoutes(r: AreaRequest, id: string, what: string | undefined): boolean {
    const skill = this.skills.find((x) => x.id === id);
    if (!skill) return r.send(404, { detail: "No such skill" }), true;
    const body = (r.body ?? {}) as Json;
    const stale = (v: unknown) => String(v) !== String(skill.row_version);
    const bump = () => (skill.row_version = Number(skill.row_version) + 1);
    const pkg = skill.package as Json;
    if (what === "state" && r.method === "PUT") {
      if (Object.keys(body).sort().join() !== "enabled,expected_version" || typeof body.enabled !== "boolean") return r.send(422, { detail: "Unexpected fields" }), true;
      if (stale(body.expected_version)) return r.send(409, { code: "version_conflict", message: "stale" }), true;
      pkg.enabled = body.enabled;
      bump();
      this.skillCalls.push({ skillId: id, action: "state", body });
      return r.send(200, {}), true;
    }
    if (what === "versions" && r.method === "GET") return r.send(200, { previous: this.previousVersions.get(id) ?? [] }), true;
    if (what === "rollback" && r.method === "POST") {
      const to = (this.previousVersions.get(id) ?? []).find((v) => v.sha256 === body.sha256);
      if (Object.keys(body).sort().join() !== "expected_version,sha256" || !to) return r.send(422, { detail: "Unknown version" }), true;
      if (stale(body.expected_version)) return r.send(409, { code: "version_conflict", message: "stale" }), true;
      skill.version = to.version;
      bump();
      this.skillCalls.push({ skillId: id, action: "rollback", body });
      return r.send(200, {}), true;
    }
    if (what === undefined && r.method === "DELETE") {
      if (stale(r.url.searchParams.get("expected_version"))) return r.send(409, { code: "version_conflict", message: "stale" }), true;
      this.skills = this.skills.filter((x) => x !== skill);
      this.skillCalls.push({ skillId: id, action: "uninstall", body: r.url.search });
      return r.send(204), true;
    }
    return false;
  }

  /** Autonomy, notes, corrections and doing a trial for real on a taught skill. */
  private taughtSkillRoutes(r: AreaRequest, id: string, what: string, runId: string | undefined, action: string | undefined): boolean {
    const body = (r.body ?? {}) as Json;
    const keys = Object.keys(body).sort().join();
    const record = () => this.skillCalls.push({ skillId: id, action: what === "runs" ? "for-real" : what, body });
    if (what === "autonomy" && r.method === "PUT") {
      const ready = this.readiness.get(id);
      if (keys !== "enabled,expected_version,mfa_verified" || !ready) return r.send(422, { detail: "Unexpected fields" }), true;
      if (body.expected_version !== ready.version) return r.send(409, { code: "version_conflict", message: "stale" }), true;
      if (body.enabled === true && body.mfa_verified !== true) return r.send(403, { code: "mfa_required", message: "mfa" }), true;
      record();
      ready.autonomy = { ...((ready.autonomy as Json) ?? {}), enabled: body.enabled, active: body.enabled };
      return r.send(200, {}), true;
    }
    if (what === "notes" && r.method === "POST") {
      if (typeof body.text !== "string" || !body.text || body.text.length > 2000 || keys.split(",").some((k) => !["text", "step_id", "run_id"].includes(k))) return r.send(422, { detail: "Unexpected fields" }), true;
      record();
      return r.send(201, { note_id: `note-${++this.seq}` }), true;
    }
    if (what === "revise" && r.method === "POST") {
      if (!["accept_heals,expected_version,resolve_notes", "accept_heals,edits,expected_version,resolve_notes"].includes(keys)) return r.send(422, { detail: "Unexpected fields" }), true;
      record();
      return r.send(200, { draft_id: `d-fix-${++this.seq}` }), true;
    }
    if (what === "runs" && runId && action === "for-real" && r.method === "POST") {
      if (keys !== "") return r.send(422, { detail: "Expected an empty body" }), true;
      const rep = this.reports.get(runId) as { do_it_for_real?: { available?: boolean } } | undefined;
      if (!rep?.do_it_for_real?.available) return r.send(409, { code: "trial_not_passed", message: "no" }), true;
      record();
      return r.send(200, { session_id: `sess-real-${++this.seq}`, browser_runtime: { resolved_mode: "managed" } }), true;
    }
    return false;
  }

  /** The fields of a multipart form; a file field keeps its name apart. */
  private formFields(r: AreaRequest): { fields: Record<string, string>; archiveName: string | null } | null {
    const type = String(r.req.headers["content-type"] ?? "");
    const boundary = /boundary=(.+)$/.exec(type)?.[1];
    if (!type.startsWith("multipart/form-data") || !boundary) return null;
    const fields: Record<string, string> = {};
    let archiveName: string | null = null;
    for (const part of r.text.split("--" + boundary).slice(1, -1)) {
      const [head, ...rest] = part.replace(/^\r\n/, "").split("\r\n\r\n");
      const name = /name="([^"]+)"/.exec(head)?.[1];
      if (!name) continue;
      const file = /filename="([^"]*)"/.exec(head)?.[1];
      if (file !== undefined && name === "archive") archiveName = file;
      fields[name] = rest.join("\r\n\r\n").replace(/\r\n$/, "");
    }
    return { fields, archiveName };
  }

  private packageRoutes(r: AreaRequest, action: string): boolean {
    const form = this.formFields(r);
    if (!form || r.method !== "POST") return r.send(415, { detail: "Expected a multipart form" }), true;
    this.packageCalls.push({ action, ...form });
    if (!form.archiveName) return r.send(422, { detail: "archive is required" }), true;
    if (action === "inspect") {
      if (Object.keys(form.fields).join() !== "archive") return r.send(422, { detail: "Unexpected fields" }), true;
      if (!this.inspection) return r.send(422, { code: "invalid_package", message: "This shared package no longer checks out, so it can't be approved." }), true;
      return r.send(200, this.inspection), true;
    }
    const sha = (this.inspection as { sha256?: string } | null)?.sha256;
    if (form.fields.reviewed_sha256 !== sha) return r.send(409, { code: "review_mismatch", message: "mismatch" }), true;
    const manifest = ((this.inspection ?? {}) as { manifest?: Json }).manifest ?? {};
    const existing = this.skills.find((x) => ((x.package as Json | undefined)?.manifest as Json | undefined)?.id === manifest.id);
    if (existing) {
      if (form.fields.skill_id !== existing.id || form.fields.expected_version !== String(existing.row_version)) return r.send(409, { code: "version_conflict", message: "stale" }), true;
      Object.assign(existing, { version: manifest.version, row_version: Number(existing.row_version) + 1 });
    } else {
      if ("skill_id" in form.fields || "expected_version" in form.fields) return r.send(422, { detail: "Not an update" }), true;
      this.skills.push({ id: `pkg${++this.seq}`, name: manifest.name, version: manifest.version, editable: true, ready: true, row_version: 1, package: { manifest, resources: {} } });
    }
    // The service answers an install with no content.
    return r.send(204), true;
  }

  private learnedRoutes(r: AreaRequest, name: string): boolean {
    const found = this.learned.find((l) => l.name === name);
    if (!found) return r.send(404, { detail: "No such skill" }), true;
    const body = (r.body ?? {}) as Json;
    if (r.method === "GET") return r.send(200, { skill: found, versions: [] }), true;
    this.learnedCalls.push({ name, method: r.method, body: r.body, query: r.url.search });
    if (found.adopted) return r.send(403, { detail: "Adopted skills are read only" }), true;
    if (r.method === "PUT") {
      if (Object.keys(body).sort().join() !== "body,description,expected_version") return r.send(422, { detail: "Unexpected fields" }), true;
      if (body.expected_version !== found.version) return r.send(409, { code: "version_conflict", message: "stale" }), true;
      Object.assign(found, { description: body.description, body: body.body, version: Number(found.version) + 1, learned_from: "edited" });
      return r.send(200, { skill: { version: found.version }, replaced: this.learnedReplaced }), true;
    }
    if (r.method === "DELETE") {
      if (r.url.searchParams.get("expected_version") !== String(found.version)) return r.send(409, { code: "version_conflict", message: "stale" }), true;
      this.learned = this.learned.filter((l) => l !== found);
      return r.send(204), true;
    }
    return false;
  }

  handle(r: AreaRequest): boolean {
    const { method, pathname, send } = r;
    const key = `${method} ${pathname}`;
    const canned = this.once.get(key);
    if (canned) {
      this.once.delete(key);
      send(canned.status, canned.body);
      return true;
    }
    const body = (r.body ?? {}) as Json;
    const parts = pathname.split("/").map(decodeURIComponent);
    if (pathname === "/harness/plavex-skills" && method === "GET") return send(200, { skills: this.skills }), true;
    if (pathname === "/harness/teach/drafts" && method === "GET") return send(200, { drafts: this.draftList }), true;
    if (pathname === "/harness/teach/learned" && method === "GET") return send(200, { skills: this.learned }), true;
    if (pathname.startsWith("/harness/teach/learned/")) return this.learnedRoutes(r, decodeURIComponent(pathname.slice("/harness/teach/learned/".length)));
    const pkg = /^\/harness\/plavex-skills\/packages\/(inspect|install)$/.exec(pathname);
    if (pkg) return this.packageRoutes(r, pkg[1]);
    const pkgSkill = /^\/harness\/plavex-skills\/(?:packages\/([^/]+)\/(state|versions|rollback)|([^/]+))$/.exec(pathname);
    if (pkgSkill && pathname !== "/harness/plavex-skills/selection") {
      const handled = this.packageSkillRoutes(r, decodeURIComponent(pkgSkill[1] ?? pkgSkill[3]), pkgSkill[2]);
      if (handled) return true;
    }
    if (pathname === "/harness/teach/signing-keys") return send(200, { keys: this.signingKeys }), true;
    if (pathname === "/harness/teach/catalog" && method === "GET") return send(200, { entries: this.catalog, roles: this.catalogRoles }), true;
    if (pathname === "/harness/teach/library" && method === "GET") {
      const q = (r.url.searchParams.get("q") ?? "").toLowerCase();
      const entries = this.library.filter((e) => !q || String(e.name).toLowerCase().includes(q));
      return send(200, { entries, reviewer: this.libraryReviewer, can_submit: true }), true;
    }
    if (pathname === "/harness/teach/library/review" && method === "GET") {
      const all = r.url.searchParams.get("status") === "all";
      return send(200, { entries: this.library.filter((e) => all || e.status === "pending_review") }), true;
    }

    // /harness/teach/drafts/<id>[/action]
    if (parts[1] === "harness" && parts[2] === "teach" && parts[3] === "drafts" && parts[4]) {
      const draft = this.drafts.get(parts[4]);
      if (!draft) return send(404, { detail: "Draft not found" }), true;
      const action = parts[5];
      if (!action && method === "GET") return send(200, draft), true;
      if (!action && method === "PATCH") {
        if (body.expected_version !== draft.version) return send(409, { code: "version_conflict", message: "stale" }), true;
        this.applyEdits(draft, body.edits as Json[]);
        draft.version = Number(draft.version) + 1;
        return send(200, draft), true;
      }
      if (!action && method === "DELETE") {
        this.drafts.delete(parts[4]);
        this.draftList = this.draftList.filter((d) => d.id !== parts[4]);
        return send(204), true;
      }
      if (action === "retry") {
        draft.status = "compiling";
        return send(200, {}), true;
      }
      if (action === "publish") {
        if (body.expected_version !== draft.version || body.reviewed_sha256 !== draft.archive_sha256)
          return send(409, { code: "draft_changed", message: "changed" }), true;
        const id = `skill-${++this.seq}`;
        this.skills.push({
          id,
          name: draft.name,
          version: "1",
          editable: true,
          ready: true,
          package: { manifest: { id, version: "1", replay_plan: "plan.json", browser_mode: "managed" }, resources: { "plan.json": JSON.stringify(draft.plan) } },
        });
        this.drafts.delete(parts[4]);
        this.draftList = this.draftList.filter((d) => d.id !== parts[4]);
        return send(200, { id }), true;
      }
    }

    // /harness/teach/skills/<id>/...
    if (parts[1] === "harness" && parts[2] === "teach" && parts[3] === "skills" && parts[4]) {
      const id = parts[4];
      const what = parts[5];
      if (what === "readiness") {
        const r0 = this.readiness.get(id);
        return r0 ? send(200, r0) : send(404, { detail: "Not Found" }), true;
      }
      if (what === "inputs") {
        const schema = this.inputs.get(id);
        return schema ? send(200, schema) : send(404, { detail: "Not Found" }), true;
      }
      if (what === "suggestions") return send(200, { correctable: true, suggestions: this.suggestions.get(id) ?? [] }), true;
      if (this.taughtSkillRoutes(r, id, what, parts[6], parts[7])) return true;
      if (what === "runs" && !parts[6] && method === "GET") {
        const list = this.runs.get(id);
        return list ? send(200, { runs: list }) : send(404, { detail: "Not Found" }), true;
      }
      if (what === "runs" && !parts[6] && method === "POST") {
        const session_id = `sess-${++this.seq}`;
        const list = this.runs.get(id) ?? [];
        list.unshift({ run_id: `run-${this.seq}`, kind: body.mode, status: "started", started_at: new Date().toISOString(), session_id, steps: { total: 0 } });
        this.runs.set(id, list);
        return send(200, { session_id, browser_runtime: { resolved_mode: "managed" } }), true;
      }
      if (what === "runs" && parts[6] && method === "GET") {
        const rep = this.reports.get(parts[6]);
        return rep ? send(200, rep) : send(404, { detail: "Not Found" }), true;
      }
      if (what === "share" && method === "POST") {
        const skill = this.skills.find((s) => s.id === id)!;
        const entry = { id: `cat-${++this.seq}`, package_id: id, name: skill.name, version: skill.version, status: "pending_review", author: { name: "Ada", mine: true } };
        this.catalog.push(entry);
        return send(200, entry), true;
      }
    }
    if (parts[1] === "harness" && parts[2] === "teach" && parts[3] === "catalog" && parts[4] && method === "POST") {
      const entry = this.catalog.find((e) => e.id === parts[4]);
      if (!entry) return send(404, { code: "not_found", message: "Not found" }), true;
      if (parts[5] === "install") {
        if (body.reviewed_sha256 !== entry.sha256) return send(409, { code: "review_mismatch", message: "mismatch" }), true;
        if (this.staleUpdate(entry, body)) return send(409, { code: "version_conflict", message: "stale" }), true;
        entry.installed = { skill_id: body.skill_id ?? `inst-${++this.seq}`, row_version: Number(body.expected_version ?? 0) + 1, up_to_date: true, version: entry.version };
        return send(200, { id: (entry.installed as Json).skill_id }), true;
      }
      if (parts[5] === "approve") {
        if (Object.keys(body).join() !== "reviewed_sha256") return send(422, { detail: "reviewed_sha256 is required" }), true;
        if (body.reviewed_sha256 !== entry.sha256) return send(409, { code: "review_mismatch", message: "mismatch" }), true;
        if (entry.status !== "pending_review") return send(409, { code: "not_pending", message: "decided" }), true;
        this.decisions.push({ where: "catalog", id: parts[4], action: "approve", body });
        entry.status = "published";
        entry.reviewed_by = { name: "Ada Lovelace" };
        return send(200, entry), true;
      }
      if (parts[5] === "reject" || parts[5] === "revoke") {
        if (r.text !== "") return send(422, { detail: "No body expected" }), true;
        if ((parts[5] === "reject") !== (entry.status === "pending_review")) return send(409, { code: "not_pending", message: "decided" }), true;
        this.decisions.push({ where: "catalog", id: parts[4], action: parts[5], body: r.body });
        entry.status = parts[5] === "reject" ? "rejected" : "revoked";
        return send(200, entry), true;
      }
    }
    if (parts[1] === "harness" && parts[2] === "teach" && parts[3] === "catalog" && parts[4] && parts[5] === "autonomy" && method === "PUT") {
      const entry = this.catalog.find((e) => e.id === parts[4]);
      if (!entry) return send(404, { code: "not_found", message: "Not found" }), true;
      if (Object.keys(body).join() !== "approved" || typeof body.approved !== "boolean") return send(422, { detail: "approved is required" }), true;
      this.decisions.push({ where: "catalog", id: parts[4], action: "autonomy", body });
      entry.autonomy_approved = body.approved;
      return send(200, entry), true;
    }
    if (parts[1] === "harness" && parts[2] === "teach" && parts[3] === "library" && parts[4] && ["approve", "reject", "revoke"].includes(parts[5]) && method === "POST") {
      const entry = this.library.find((e) => e.id === parts[4]);
      if (!entry) return send(404, { code: "library_entry_not_found", message: "gone" }), true;
      if (parts[5] === "approve" && (Object.keys(body).join() !== "reviewed_sha256" || body.reviewed_sha256 !== entry.sha256)) return send(409, { code: "review_mismatch", message: "mismatch" }), true;
      if (parts[5] !== "approve" && r.text !== "") return send(422, { detail: "No body expected" }), true;
      if ((parts[5] === "revoke") === (entry.status === "pending_review")) return send(409, { code: "not_pending", message: "decided" }), true;
      this.decisions.push({ where: "library", id: parts[4], action: parts[5], body: r.body });
      entry.status = parts[5] === "approve" ? "published" : parts[5] === "reject" ? "rejected" : "revoked";
      return send(200, entry), true;
    }
    if (parts[1] === "harness" && parts[2] === "teach" && parts[3] === "library" && parts[4] && method === "POST") {
      if (parts[5] === "rebind") {
        const origins = body.origins as Record<string, string>;
        return send(200, { origins, sha256: "boundsha0123456789", diff: Object.values(origins).map((o) => ({ path: "SKILL.md", from: "{{ehr}}", to: o, occurrences: 2 })) }), true;
      }
      if (parts[5] === "install") {
        const entry = this.library.find((e) => e.id === parts[4]);
        if (!entry) return send(404, { code: "library_entry_not_found", message: "gone" }), true;
        if (this.staleUpdate(entry, body)) return send(409, { code: "version_conflict", message: "stale" }), true;
        entry.installed = { skill_id: body.skill_id ?? `inst-${++this.seq}`, row_version: Number(body.expected_version ?? 0) + 1, up_to_date: true, version: entry.version, origins: body.origins };
        return send(200, {}), true;
      }
    }
    if (pathname === "/harness/skills-library" && method === "POST") {
      this.procedures.push(body);
      return send(200, { id: `proc-${++this.seq}` }), true;
    }
    if (parts[1] === "harness" && parts[2] === "skills-library" && parts[4] === "adopt" && method === "POST") {
      const entry = this.library.find((e) => e.id === parts[3]);
      if (!entry) return send(404, { code: "library_entry_not_found", message: "gone" }), true;
      entry.installed = { skill_id: `adopted-${++this.seq}`, up_to_date: true, version: entry.version };
      return send(200, {}), true;
    }
    if (parts[1] === "harness" && parts[2] === "sessions" && parts.length === 3 && method === "POST") {
      return send(200, { session_id: `legacy-${++this.seq}`, replay_mode: null }), true;
    }
    if (parts[1] === "harness" && parts[2] === "sessions" && parts[3]) {
      // A started run opens its session screen; answer enough that it can sit there quietly.
      return send(200, { session_id: parts[3], status: "idle", events: [] }), true;
    }
    return false;
  }

  /** An update that names another installed copy or an older row version than the one held. */
  private staleUpdate(entry: Json, body: Json): boolean {
    if (body.skill_id === undefined) return false;
    const held = entry.installed as Json | undefined;
    return !held || held.skill_id !== body.skill_id || held.row_version !== body.expected_version;
  }

  private applyEdits(draft: Json, edits: Json[]) {
    const plan = draft.plan as { steps: Json[]; variables: Record<string, Json> };
    const candidates = (draft.candidates ?? {}) as Record<string, Json[]>;
    for (const e of edits) {
      const step = plan.steps.find((s) => s.id === e.step_id);
      switch (e.op) {
        case "rename_step":
          step!.title = e.title;
          break;
        case "choose_markers":
          step!.expect = { markers: (e.markers as number[]).map((i) => candidates[String(e.step_id)][i]) };
          break;
        case "delete_step":
          plan.steps = plan.steps.filter((s) => s !== step);
          break;
        case "set_variable": {
          const v = plan.variables[String(e.variable)];
          for (const k of ["label", "type", "required", "constant"]) if (k in e) v[k] = e[k];
          break;
        }
        case "set_entry_url":
          (plan as Json).entry = { url: e.url };
          draft.entry_review_required = false;
          break;
        case "rename":
          if (e.name) draft.name = e.name;
          break;
      }
    }
  }
}
