import { useEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { useQueryClient } from "@tanstack/react-query";
import { isApiError } from "../api/errors";
import { useBotsList, type Bot } from "../state/featureStates";
import { useSessionStore } from "../state/sessionStore";
import { type Plan } from "./plan";
import { skillErrorText } from "./errors";
import { type Skill } from "./skillsApi";
import {
  autonomousRunHint,
  availableModes,
  fieldsFromPlan,
  fieldsFromSchema,
  firstMessage,
  modeTexts,
  recordLocalRun,
  runInputs,
  suggestedMode,
  validateRun,
  type Readiness,
  type RunField,
  type RunMode,
} from "./runRules";
import { runsKey, skillRunsApi, useRunInputs, type SessionReply } from "./skillPageApi";
import { connectSessionChrome, ensureChromeReady, isChromeMode } from "../chrome";
import { Dialog } from "../ui/Dialog";
import { LoadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";

// Learned once per page life: a server that can't replay taught skills won't start to mid-visit.
let replaySupport: "unknown" | "supported" | "unsupported" = "unknown";
export function resetReplaySupportForTests() {
  replaySupport = "unknown";
}

export function RunDialog({ skill, plan, readiness, onClose }: { skill: Skill; plan: Plan; readiness?: Readiness; onClose: () => void }) {
  const qc = useQueryClient();
  const navigate = useNavigate();
  const user = useSessionStore((s) => s.user);
  const schema = useRunInputs(skill.id);
  const bots = useBotsList();
  const inputsEndpoint = schema.isSuccess;
  const [replay, setReplay] = useState(replaySupport);
  const modes = availableModes(inputsEndpoint, replay);
  const [mode, setMode] = useState<RunMode>(() => (readiness && suggestedMode(readiness)) || "rehearsal");
  const chosenMode: RunMode | null = modes.length ? (modes.includes(mode) ? mode : modes[0]) : null;
  const [botId, setBotId] = useState("");
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const refs = useRef<Record<string, HTMLInputElement | HTMLSelectElement | null>>({});
  const botsWithSkill = itemsOf(listState(bots)).filter((b) => {
    const ids = (b as Bot & { skill_ids?: unknown }).skill_ids;
    return Array.isArray(ids) && ids.includes(skill.id);
  });
  const autonomyActive = !!readiness?.autonomy?.enabled && !!readiness?.autonomy?.active;

  const allFields: RunField[] = useMemo(
    () => (schema.isSuccess ? fieldsFromSchema(schema.data as never) : fieldsFromPlan(plan)),
    [schema.isSuccess, schema.data, plan],
  );
  const hideFiles = chosenMode === "rehearsal" || chosenMode === "trial";
  const fields = allFields.filter((f) => !(hideFiles && f.type === "file"));
  const rows = Object.entries(plan.variables).filter(([, v]) => v.type === "row");
  const constants = Object.entries(plan.variables).filter(([, v]) => v.type !== "row" && v.constant !== undefined && v.constant !== null && v.constant !== "");
  const browserMode = skill.package?.manifest?.browser_mode ?? "";

  useEffect(() => {
    replaySupport = replay;
  }, [replay]);

  const start = async () => {
    setError(null);
    const invalid = validateRun(fields, values);
    if (invalid) {
      setError(invalid.message);
      refs.current[invalid.name]?.focus();
      return;
    }
    const runMode: RunMode = chosenMode ?? "normal";
    const inputs = runInputs(fields, values);
    setBusy(true);
    try {
      if (isChromeMode(browserMode)) await ensureChromeReady(browserMode);
      let session: SessionReply;
      try {
        session = await skillRunsApi.start(skill.id, { mode: runMode, inputs, ...(botId ? { bot_id: botId } : {}) });
      } catch (e) {
        if (!(isApiError(e) && e.status === 404 && e.code !== "skill_not_found" && !botId)) throw e;
        session = await legacyStart(skill, runMode, inputs, setReplay);
      }
      const resolved = session.browser_runtime?.resolved_mode ?? browserMode;
      if (isChromeMode(resolved)) await connectSessionChrome(session.session_id, resolved);
      if (user) recordLocalRun(user.id, skill.id, { session_id: session.session_id, mode: runMode, started_at: new Date().toISOString() });
      void qc.invalidateQueries({ queryKey: runsKey(skill.id) });
      navigate(`/plavex/session/${encodeURIComponent(session.session_id)}`, {
        state: { initialPrompt: firstMessage(runMode, skill.name), freshlyCreated: true },
      });
    } catch (e) {
      setError(skillErrorText(e, "The run couldn't be started. Try again."));
    } finally {
      setBusy(false);
    }
  };

  return (
      <Dialog label={`Run “${skill.name}”`} onClose={onClose} locked={busy} className="skill-dialog card" layerClassName="skill-dialog-backdrop">
        <h2 className="section-heading">{`Run “${skill.name}”`}</h2>
        <p className="muted small">Fill in this run's details. They're used for this run only and never saved in the skill.</p>
        {modes.length === 0 ? (
          <p className="notice">This server runs taught skills one way: with your approval before anything is submitted.</p>
        ) : (
          <fieldset className="stack tight">
            <legend className="small">How it runs</legend>
            {modes.map((m) => (
              <label key={m} className="row small">
                <input type="radio" name="run-mode" checked={chosenMode === m} onChange={() => setMode(m)} />
                <span>
                  <strong>{modeTexts[m].label}</strong>{" "}
                  <span className="muted">{m === "normal" && autonomyActive ? autonomousRunHint : modeTexts[m].hint}</span>
                </span>
              </label>
            ))}
          </fieldset>
        )}
        {bots.isError && !bots.data && (
          <LoadError what="Your teammates could not be loaded, so only you can run it now." error={bots.error} retrying={bots.isFetching} onRetry={() => void bots.refetch()} />
        )}
        {botsWithSkill.length > 0 && (
          <label className="field">
            <span>Who runs it</span>
            <select value={botId} onChange={(e) => setBotId(e.target.value)}>
              <option value="">You</option>
              {botsWithSkill.map((b) => (
                <option key={b.id} value={b.id}>
                  {b.name}
                </option>
              ))}
            </select>
            {botId && <span className="muted small">{`It runs as ${botsWithSkill.find((b) => b.id === botId)?.name ?? ""}, with their rules and budget.`}</span>}
          </label>
        )}
        {fields.length > 0 && (
          <fieldset className="stack tight">
            <legend className="small">{chosenMode === "rehearsal" ? "Test details (made up — not a real patient)" : "Details"}</legend>
            {fields.map((f) => (
              <RunFieldInput key={f.name} field={f} value={values[f.name] ?? ""} onChange={(v) => setValues({ ...values, [f.name]: v })} inputRef={(el) => (refs.current[f.name] = el)} />
            ))}
          </fieldset>
        )}
        {rows.map(([name, v]) => (
          <p key={name} className="muted small">{`${v.label || name}: you choose it on the page while the skill runs.`}</p>
        ))}
        {constants.map(([name, v]) => (
          <p key={name} className="muted small">{`${v.label || name} is always “${String(v.constant)}”.`}</p>
        ))}
        {error && (
          <p className="error-box" role="alert">
            {error}
          </p>
        )}
        <div className="row spread">
          <button className="btn" onClick={onClose}>
            Cancel
          </button>
          <button className="btn primary" disabled={busy} onClick={() => void start()}>
            Start
          </button>
        </div>
      </Dialog>
  );
}

const replayUnsupportedText =
  "This server can't rehearse or trial taught skills yet, so nothing was started. You can still run it with approvals: every submit asks you first.";

async function legacyStart(
  skill: Skill,
  mode: RunMode,
  inputs: Record<string, unknown>,
  setReplay: (r: "supported" | "unsupported") => void,
): Promise<SessionReply> {
  const replayMode = mode === "normal" ? undefined : mode === "live_test" ? "live" : mode;
  try {
    const session = await skillRunsApi.legacySession({
      mode: "default",
      scope: null,
      patient_id: null,
      selected_skill_id: skill.id,
      skill_inputs: inputs,
      ...(replayMode ? { replay_mode: replayMode } : {}),
    });
    if (replayMode) {
      if (session.replay_mode !== replayMode) {
        setReplay("unsupported");
        throw new Error(replayUnsupportedText);
      }
      setReplay("supported");
    }
    return session;
  } catch (e) {
    if (isApiError(e) && e.status === 422 && /replay|skill.?inputs/i.test(e.message + JSON.stringify(e.details ?? {}))) {
      setReplay("unsupported");
      throw new Error(replayUnsupportedText);
    }
    throw e;
  }
}

function RunFieldInput({
  field,
  value,
  onChange,
  inputRef,
}: {
  field: RunField;
  value: string;
  onChange: (v: string) => void;
  inputRef: (el: HTMLInputElement | HTMLSelectElement | null) => void;
}) {
  const label = field.label + (field.required ? "" : " (optional)");
  if (field.type === "choice" || field.type === "boolean") {
    const options = field.type === "boolean" ? [["true", "Yes"], ["false", "No"]] : (field.options ?? []).map((o) => [o, o]);
    return (
      <label className="field">
        <span>{label}</span>
        <select ref={inputRef} value={value} onChange={(e) => onChange(e.target.value)}>
          <option value="">—</option>
          {options.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
      </label>
    );
  }
  return (
    <label className="field">
      <span>{label}</span>
      <input
        ref={inputRef}
        type={field.type === "date" ? "date" : field.type === "time" ? "time" : "text"}
        inputMode={field.type === "number" ? "decimal" : undefined}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {field.type === "file" && (
        <span className="muted small">{`The name of a file in this task's files (${field.accept ?? "any"}). It is attached only in the step you approve.`}</span>
      )}
    </label>
  );
}
