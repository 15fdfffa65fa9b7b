import { useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { isApiError } from "../api/errors";
import "./liveView.css";
import { Dialog } from "../ui/Dialog";
import { Button } from "../ui/Button";

interface Choice {
  id: string;
  label: string;
}

export interface SignInOptions {
  origin: string;
  actions: Choice[];
  methods: Choice[];
  revision: unknown;
}

export interface SecureForm {
  token: string;
  origin: string;
  fields: string[];
  can_save: boolean;
  expires_in: number;
  username_readonly: boolean;
  username?: string;
  actions: Choice[];
  methods: Choice[];
  revision: unknown;
}

function choices(value: unknown): Choice[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((c) =>
      typeof c === "string"
        ? { id: c, label: c }
        : typeof c === "object" && c !== null && typeof (c as Choice).id === "string"
          ? { id: (c as Choice).id, label: typeof (c as Choice).label === "string" ? (c as Choice).label : (c as Choice).id }
          : null,
    )
    .filter((c): c is Choice => c !== null);
}

export function parseOptions(reply: unknown): SignInOptions {
  const r = (reply ?? {}) as Record<string, unknown>;
  return { origin: typeof r.origin === "string" ? r.origin : "", actions: choices(r.actions), methods: choices(r.methods), revision: r.revision };
}

export function parseForm(reply: unknown): SecureForm {
  const r = (reply ?? {}) as Record<string, unknown>;
  return {
    token: String(r.token ?? ""),
    origin: typeof r.origin === "string" ? r.origin : "",
    fields: Array.isArray(r.fields) ? r.fields.filter((f): f is string => typeof f === "string") : [],
    can_save: r.can_save === true,
    expires_in: typeof r.expires_in === "number" && r.expires_in > 0 ? r.expires_in : 0,
    username_readonly: r.username_readonly === true,
    username: typeof r.username === "string" ? r.username : undefined,
    actions: choices(r.actions),
    methods: choices(r.methods),
    revision: r.revision,
  };
}

export function hostOf(origin: string): string {
  try {
    return new URL(origin).hostname;
  } catch {
    return origin;
  }
}

const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

type Picked = { kind: "action"; choice: Choice } | { kind: "method"; choice: Choice } | { kind: "form" };

/** Sign-in help for the service's browser: credentials go to the website, never through the chat. */
export function SecureSignIn({
  sessionId,
  inControl,
  takeControl,
  refreshFrame,
}: {
  sessionId: string;
  inControl: boolean;
  takeControl(): Promise<boolean>;
  refreshFrame(): void;
}) {
  const base = `/harness/sessions/${encodeURIComponent(sessionId)}/browser`;
  const [options, setOptions] = useState<SignInOptions | null>(null);
  const [optionsFailed, setOptionsFailed] = useState(false);
  const [line, setLine] = useState("");
  const [dialog, setDialog] = useState<{ form: SecureForm; only?: Choice } | null>(null);

  const readOptions = async () => {
    try {
      const next = parseOptions(await api.get(`${base}/sign-in-options`));
      setOptions(next);
      setOptionsFailed(false);
      return next;
    } catch {
      setOptionsFailed(true);
      return null;
    }
  };

  useEffect(() => {
    void readOptions();
  }, [sessionId]);

  const choose = async (picked: Picked) => {
    setLine("");
    if (!inControl && !(await takeControl())) {
      setLine("Browser control is unavailable.");
      return;
    }
    let form: SecureForm;
    try {
      form = parseForm(await api.get(`${base}/secure-login`));
    } catch {
      setLine("The sign-in choice could not be confirmed. Check the browser before trying again.");
      return;
    }
    if (options && picked.kind !== "form" && options.revision !== undefined && form.revision !== options.revision) {
      setLine("The page changed. Choose from its current sign-in options.");
      if (form.actions.length || form.methods.length) setOptions({ origin: form.origin || options.origin, actions: form.actions, methods: form.methods, revision: form.revision });
      else await readOptions();
      return;
    }
    if (picked.kind === "method") {
      try {
        const reply = await api.post<{ message?: string }>(`${base}/secure-login/method`, { token: form.token, method: picked.choice.id });
        setLine(reply?.message ?? "");
        refreshFrame();
      } catch {
        setLine("The sign-in choice could not be confirmed. Check the browser before trying again.");
      }
      return;
    }
    setDialog({ form, only: picked.kind === "action" ? picked.choice : undefined });
  };

  const direct = async () => {
    setLine("");
    if (!(await takeControl())) setLine("Browser control is unavailable. Please try again when the page is ready.");
  };

  const host = hostOf(options?.origin ?? "");
  const listed = options ? [...options.actions.map((c) => ({ kind: "action" as const, choice: c })), ...options.methods.map((c) => ({ kind: "method" as const, choice: c }))] : [];

  return (
    <div className="secure-sign-in card">
      {optionsFailed && <p className="muted small">You can open a secure form or sign in directly in the browser.</p>}
      {listed.length > 0 ? (
        <>
          <p>{`How would you like to sign in to ${host}?`}</p>
          <ul className="plain-list sign-in-choices">
            {listed.map((p, i) => (
              <li key={p.kind + p.choice.id}>
                <Button variant="secondary" size="small" onClick={() => void choose(p)}>
                  {`${letters[i] ?? i + 1}. ${p.choice.label}`}
                </Button>
              </li>
            ))}
          </ul>
        </>
      ) : (
        <Button variant="secondary" size="small" onClick={() => void choose({ kind: "form" })}>
          Open secure sign-in
        </Button>
      )}
      {!inControl && (
        <Button variant="ghost" size="small" onClick={() => void direct()}>
          I’ll sign in directly in the browser
        </Button>
      )}
      {line && (
        <p className="small" role="status">
          {line}
        </p>
      )}
      {dialog && (
        <SecureFormDialog
          base={base}
          form={dialog.form}
          only={dialog.only}
          onFilled={refreshFrame}
          onDone={(message) => {
            setDialog(null);
            if (message) setLine(message);
          }}
        />
      )}
    </div>
  );
}

function SecureFormDialog({
  base,
  form: initial,
  only,
  onFilled,
  onDone,
}: {
  base: string;
  form: SecureForm;
  only?: Choice;
  onFilled(): void;
  onDone(message: string): void;
}) {
  const [form, setForm] = useState(initial);
  const [username, setUsername] = useState(initial.username ?? "");
  const [password, setPassword] = useState("");
  const [save, setSave] = useState(false);
  const [busy, setBusy] = useState(false);
  const [expired, setExpired] = useState(false);
  const [line, setLine] = useState("");
  const first = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setExpired(false);
    if (!form.expires_in) return;
    const timer = setTimeout(() => setExpired(true), form.expires_in * 1000);
    return () => clearTimeout(timer);
  }, [form]);

  useEffect(() => first.current?.focus(), [form]);

  const asksPassword = form.fields.includes("password");
  const canSave = form.can_save && asksPassword;
  const actions = only ? [only] : form.actions;

  const clear = () => {
    setPassword("");
    setUsername("");
    setSave(false);
  };

  const close = (message = "") => {
    clear();
    onDone(message);
  };

  const submit = async (action?: string) => {
    if (expired || busy) return;
    setBusy(true);
    setLine("");
    const body: Record<string, unknown> = {
      token: form.token,
      username,
      password: asksPassword ? password : "",
      save: canSave && save,
    };
    if (canSave && save) body.label = hostOf(form.origin);
    if (action) body.action = action;
    clear();
    try {
      const reply = await api.post<{ filled?: boolean; saved?: boolean; message?: string; next_form?: unknown }>(`${base}/secure-login`, body);
      if (reply?.filled) onFilled();
      const next = reply?.next_form ? parseForm(reply.next_form) : null;
      if (next && next.origin === form.origin) {
        setForm(next);
        setUsername(next.username ?? "");
        setLine("Email submitted. Continue with your password in the secure form.");
        return;
      }
      close((reply?.message ?? "") + (reply?.saved ? " Login saved to your vault." : ""));
    } catch (e) {
      setLine(
        isApiError(e) && e.code === "vault_save_unavailable"
          ? "Saving is no longer available. Reopen this form to continue without saving."
          : "Submission could not be confirmed. Check the browser before trying again. Nothing will be retried automatically.",
      );
    } finally {
      setBusy(false);
    }
  };

  return (
      <Dialog label="Sign in securely" onClose={() => close()} locked={busy} dismissOnOutside className="sheet card">
        <h3 className="section-title">Sign in securely</h3>
        <p className="muted small">{"Only used on " + form.origin}</p>
        <form
          className="stack"
          autoComplete="off"
          onSubmit={(e) => {
            e.preventDefault();
            void submit(actions[0]?.id);
          }}
        >
          <label className="field">
            <span>Email or username</span>
            <input
              ref={first}
              value={username}
              maxLength={255}
              readOnly={form.username_readonly}
              autoComplete="off"
              onChange={(e) => setUsername(e.target.value)}
            />
          </label>
          {asksPassword && (
            <label className="field">
              <span>Password</span>
              <input type="password" value={password} maxLength={4096} autoComplete="off" onChange={(e) => setPassword(e.target.value)} />
            </label>
          )}
          {canSave && (
            <label className="row small">
              <input type="checkbox" checked={save} onChange={(e) => setSave(e.target.checked)} />
              Save this login to my encrypted vault
            </label>
          )}
          <p className="muted small">
            {"These details go directly to the website, not to the AI. " + (canSave ? "Saving is optional." : "This step will not save a login.")}
          </p>
          <div className="row">
            {actions.map((a) => (
              <button key={a.id} type="button" className="btn primary small" disabled={busy || expired} onClick={() => void submit(a.id)}>
                {a.label}
              </button>
            ))}
            <Button variant="secondary" size="small" disabled={busy || expired} onClick={() => void submit()}>
              Fill fields only
            </Button>
            <Button variant="ghost" size="small" onClick={() => close()}>
              Close
            </Button>
          </div>
          {expired && <p className="error-text small">This secure form expired. Close and reopen it to try again.</p>}
          {line && (
            <p className="small" role="status">
              {line}
            </p>
          )}
        </form>
      </Dialog>
  );
}
