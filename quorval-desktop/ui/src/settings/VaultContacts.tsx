import { useCallback, useEffect, useState } from "react";
import { api } from "../api/client";
import { teamFeatures } from "../state/stores";
import { useSessionStore } from "../state/sessionStore";

interface ContactEntry {
  id: string;
  label: string;
  version: number;
}

export const contactFields: [key: string, label: string, max: number][] = [
  ["full_name", "Full name", 200],
  ["company", "Company", 200],
  ["job_title", "Job title", 200],
  ["email", "Email", 255],
  ["phone", "Phone", 100],
  ["address_line1", "Address line 1", 300],
  ["address_line2", "Address line 2", 300],
  ["city", "City", 150],
  ["state", "State or region", 150],
  ["postal_code", "Postal code", 40],
  ["country", "Country", 100],
];

type Values = Record<string, string>;

interface Editing {
  id: string | null;
  version: number | null;
  label: string;
  values: Values;
}

const emptyValues = (): Values => Object.fromEntries([...contactFields.map(([k]) => [k, ""]), ["hints", ""]]);

export function contactReady(label: string, values: Values): boolean {
  return !!label.trim() && contactFields.some(([k]) => (values[k] ?? "").trim() !== "");
}

export function VaultContacts() {
  const user = useSessionStore((s) => s.user);
  const integrationsOn = teamFeatures(user).isEnabled("integrations");
  const [state, setState] = useState<"loading" | "failed" | "ready">("loading");
  const [storable, setStorable] = useState(true);
  const [contacts, setContacts] = useState<ContactEntry[]>([]);
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<Editing | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    setState("loading");
    try {
      const reply = await api.get<{ contacts?: unknown; storable?: unknown }>("/vault/contacts");
      setContacts(Array.isArray(reply?.contacts) ? (reply.contacts as ContactEntry[]) : []);
      setStorable(reply?.storable !== false);
      setState("ready");
    } catch {
      setState("failed");
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const open = async (c: ContactEntry) => {
    setBusy(true);
    setError(null);
    try {
      const full = await api.get<{ label: string; values?: Record<string, unknown>; version: number }>(
        `/vault/contacts/${encodeURIComponent(c.id)}`,
      );
      const values = emptyValues();
      for (const k of Object.keys(values)) if (typeof full.values?.[k] === "string") values[k] = full.values[k] as string;
      setEditing({ id: c.id, version: full.version, label: full.label ?? c.label, values });
    } catch {
      setError("Could not read this contact. Check vault encryption and reload before trying again.");
    } finally {
      setBusy(false);
    }
  };

  const save = async (e: Editing) => {
    setBusy(true);
    setError(null);
    const values: Record<string, string> = {};
    for (const [k, v] of Object.entries(e.values)) if (v.trim()) values[k] = v.trim();
    try {
      if (e.id === null) await api.post("/vault/contacts", { label: e.label.trim(), values });
      else await api.put(`/vault/contacts/${encodeURIComponent(e.id)}`, { label: e.label.trim(), values, expected_version: e.version });
      setEditing(null);
      await load();
    } catch {
      // Another window may have changed it: the list is stale until reloaded.
      setState("failed");
      setError("Saving could not be confirmed, or this contact changed in another window. Reload and inspect it before saving again.");
    } finally {
      setBusy(false);
    }
  };

  const remove = async (c: ContactEntry) => {
    setBusy(true);
    setError(null);
    try {
      await api.delete(`/vault/contacts/${encodeURIComponent(c.id)}?expected_version=${encodeURIComponent(String(c.version))}`);
      await load();
    } catch {
      setError("Removal could not be confirmed, or this contact changed. Reload before trying again.");
    } finally {
      setBusy(false);
    }
  };

  const shown = contacts.filter((c) => c.label.toLowerCase().includes(query.trim().toLowerCase()));
  const canAdd = state === "ready" && storable && integrationsOn && !busy;

  return (
    <section className="stack settings-section">
      <h3 className="section-title">Vault · Contact information</h3>
      <p className="muted">
        Save personal or business contact details for requested forms. Values are encrypted at rest. Unlike passwords, selected contact details
        can be read by the AI to complete your task. Patient records are never added automatically.
      </p>
      {state === "loading" && <p className="muted">Loading saved contacts…</p>}
      {state === "failed" && (
        <div className="row">
          <p className="error-box">Could not load saved contacts. Reload to try again.</p>
          <button className="btn secondary small" onClick={() => void load()}>
            Reload contacts
          </button>
        </div>
      )}
      {state === "ready" && !storable && <p className="notice">Vault encryption is required before saving contact information.</p>}
      {error && <p className="error-box">{error}</p>}
      {canAdd && !editing && (
        <div>
          <button className="btn primary small" onClick={() => setEditing({ id: null, version: null, label: "", values: emptyValues() })}>
            Add contact
          </button>
        </div>
      )}
      {editing && (
        <form
          className="confirm card"
          aria-label={editing.id ? "Edit contact" : "New contact"}
          onSubmit={(ev) => {
            ev.preventDefault();
            if (contactReady(editing.label, editing.values)) void save(editing);
          }}
        >
          <strong>{editing.id ? "Edit contact" : "New contact"}</strong>
          <label className="field">
            <span>Contact label</span>
            <input maxLength={120} value={editing.label} onChange={(e) => setEditing({ ...editing, label: e.target.value })} />
          </label>
          <div className="form-grid">
            {contactFields.map(([k, label, max]) => (
              <label key={k} className="field">
                <span>{label}</span>
                <input
                  maxLength={max}
                  value={editing.values[k]}
                  onChange={(e) => setEditing({ ...editing, values: { ...editing.values, [k]: e.target.value } })}
                />
              </label>
            ))}
          </div>
          <label className="field">
            <span>Usage hints</span>
            <textarea
              maxLength={1000}
              value={editing.values.hints}
              onChange={(e) => setEditing({ ...editing, values: { ...editing.values, hints: e.target.value } })}
            />
            <span className="muted small">Tell Quorval when to use this contact. Hints are visible to the AI; keep passwords and other secrets out.</span>
          </label>
          <div className="row">
            <button className="btn primary small" type="submit" disabled={busy || !contactReady(editing.label, editing.values)}>
              Save contact
            </button>
            <button className="btn ghost small" type="button" onClick={() => setEditing(null)}>
              Cancel
            </button>
          </div>
        </form>
      )}
      {state === "ready" && (
        <>
          <input aria-label="Search saved contacts" placeholder="Search saved contacts" value={query} onChange={(e) => setQuery(e.target.value)} />
          {contacts.length === 0 ? (
            <p className="muted">No contact information saved.</p>
          ) : shown.length === 0 ? (
            <p className="muted">No matching contacts.</p>
          ) : (
            <ul className="plain-list">
              {shown.map((c) => (
                <li key={c.id} className="row spread">
                  <span>{c.label}</span>
                  {integrationsOn && (
                    <div className="row">
                      <button className="btn ghost small" disabled={busy} aria-label={"Edit " + c.label} onClick={() => void open(c)}>
                        Edit
                      </button>
                      <button className="btn ghost small" disabled={busy} aria-label={"Remove " + c.label} onClick={() => void remove(c)}>
                        Remove
                      </button>
                    </div>
                  )}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}
