import { useEffect, useMemo, useState } from "react";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { countryOptions, genderOptions } from "../signIn";
import { useSessionStore, type SessionUser } from "../state/sessionStore";
import { MessagingLinks } from "./MessagingLinks";
import { nullIfEmpty, unsavedText } from "./rules";

type ProfileKey = "first_name" | "last_name" | "gender" | "provider_id";
type ClinicKey = "clinic_name" | "street_address" | "city" | "state" | "pincode";

const profileLabels: Record<ProfileKey, string> = {
  first_name: "First Name",
  last_name: "Last Name",
  gender: "Gender",
  provider_id: "Provider ID",
};
const clinicLabels: Record<ClinicKey, string> = {
  clinic_name: "Clinic Name",
  street_address: "Street Address",
  city: "City",
  state: "State",
  pincode: "PIN Code",
};

const str = (v: unknown) => (typeof v === "string" ? v : "");

function pick<K extends string>(source: Record<string, unknown> | null | undefined, keys: K[]): Record<K, string> {
  const out = {} as Record<K, string>;
  for (const k of keys) out[k] = str(source?.[k]);
  return out;
}

export interface ClinicInfo {
  clinic_name?: string | null;
  street_address?: string | null;
  city?: string | null;
  state?: string | null;
  pincode?: string | null;
  country?: string | null;
  logo_url?: string | null;
}

export function clinicOf(user: SessionUser | null): ClinicInfo | null {
  const c = user?.clinic;
  return typeof c === "object" && c !== null ? (c as ClinicInfo) : null;
}

/** An edit form over saved values: resets when the saved values change. */
function useEditForm<K extends string>(saved: Record<K, string>) {
  const key = JSON.stringify(saved);
  const [form, setForm] = useState(saved);
  useEffect(() => setForm(saved), [key]);
  return [form, setForm] as const;
}

function SaveBar({ text, busy, onCancel, onSave }: { text: string; busy: boolean; onCancel(): void; onSave(): void }) {
  return (
    <div className="save-bar card" role="status">
      <span>{text}</span>
      <div className="row">
        <button className="btn ghost small" type="button" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button className="btn primary small" type="button" disabled={busy} onClick={onSave}>
          Save changes
        </button>
      </div>
    </div>
  );
}

function Field({ label, value, onChange }: { label: string; value: string; onChange(v: string): void }) {
  return (
    <label className="field">
      <span>{label}</span>
      <input value={value} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

export function ProfileTab() {
  const user = useSessionStore((s) => s.user);
  const refreshUser = useSessionStore((s) => s.refreshUser);
  const saved = useMemo(() => pick(user, ["first_name", "last_name", "gender", "provider_id"] as ProfileKey[]), [user]);
  const [form, setForm] = useEditForm(saved);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pending = unsavedText(profileLabels, saved, form);
  const set = (k: ProfileKey) => (v: string) => setForm({ ...form, [k]: v });

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.patch("/users/me/profile", nullIfEmpty(form));
      await refreshUser();
    } catch (e) {
      setError(errorMessage(e, "Could not save profile"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="stack">
      <div className="form-grid">
        <Field label="First Name" value={form.first_name} onChange={set("first_name")} />
        <Field label="Last Name" value={form.last_name} onChange={set("last_name")} />
        <label className="field">
          <span>Gender</span>
          <select value={form.gender} onChange={(e) => set("gender")(e.target.value)}>
            {genderOptions.map(([v, label]) => (
              <option key={label} value={v}>
                {v === "" ? "Select gender" : label}
              </option>
            ))}
          </select>
        </label>
        <Field label="Provider ID" value={form.provider_id} onChange={set("provider_id")} />
        <label className="field">
          <span>Email</span>
          <input value={str(user?.email)} readOnly aria-readonly />
          <span className="muted small">Contact your admin to change email</span>
        </label>
      </div>
      {error && <p className="error-box">{error}</p>}
      {pending && <SaveBar text={pending} busy={busy} onCancel={() => setForm(saved)} onSave={() => void save()} />}
      <MessagingLinks />
    </div>
  );
}

export function ClinicTab() {
  const user = useSessionStore((s) => s.user);
  const refreshUser = useSessionStore((s) => s.refreshUser);
  const clinic = clinicOf(user);
  const saved = useMemo(
    () => pick(clinic as Record<string, unknown> | null, ["clinic_name", "street_address", "city", "state", "pincode"] as ClinicKey[]),
    [clinic],
  );
  const [form, setForm] = useEditForm(saved);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [logoError, setLogoError] = useState<string | null>(null);

  useEffect(() => () => void (preview && URL.revokeObjectURL(preview)), [preview]);

  if (!clinic) return <p className="muted">No clinic information available</p>;
  const pending = unsavedText(clinicLabels, saved, form);
  const set = (k: ClinicKey) => (v: string) => setForm({ ...form, [k]: v });
  const country = countryOptions.find(([code]) => code === clinic.country)?.[1] ?? clinic.country ?? "";

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.patch("/users/me/clinic", nullIfEmpty(form));
      await refreshUser();
    } catch (e) {
      setError(errorMessage(e, "Could not save clinic"));
    } finally {
      setBusy(false);
    }
  };

  const upload = async (file: File) => {
    setPreview(URL.createObjectURL(file));
    setLogoError(null);
    const body = new FormData();
    body.append("file", file);
    try {
      await api.upload("/users/me/clinic/logo", body);
      await refreshUser();
    } catch {
      // The refused image must not stay on screen as though it were the clinic's logo.
      setPreview(null);
      setLogoError("Could not upload logo");
    }
  };

  const logo = preview ?? (typeof clinic.logo_url === "string" ? clinic.logo_url : null);
  return (
    <div className="stack">
      <div className="stack tight">
        <h3 className="section-title">Practice identity</h3>
        <p className="muted">These details appear on reports, letters and clinic-facing documents.</p>
      </div>
      <div className="row">
        {logo ? <img className="settings-clinic-logo" src={logo} alt="Clinic logo" /> : <span className="settings-clinic-logo empty" aria-hidden />}
        <label className="btn secondary small">
          Upload logo
          <input
            type="file"
            hidden
            accept="image/png, image/jpeg, image/webp"
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = "";
              if (file) void upload(file);
            }}
          />
        </label>
        {logoError && <span className="error-text">{logoError}</span>}
      </div>
      <div className="form-grid">
        <Field label="Clinic Name" value={form.clinic_name} onChange={set("clinic_name")} />
        <Field label="Street Address" value={form.street_address} onChange={set("street_address")} />
        <Field label="City" value={form.city} onChange={set("city")} />
        <Field label="State" value={form.state} onChange={set("state")} />
        <Field label="PIN Code" value={form.pincode} onChange={set("pincode")} />
        <label className="field">
          <span>Country</span>
          <input value={country} readOnly aria-readonly />
        </label>
      </div>
      {error && <p className="error-box">{error}</p>}
      {pending && <SaveBar text={pending} busy={busy} onCancel={() => setForm(saved)} onSave={() => void save()} />}
    </div>
  );
}
