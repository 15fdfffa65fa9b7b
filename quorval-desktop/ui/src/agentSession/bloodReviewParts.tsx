import { Field as LabelledField } from "../ui/Field";
import { type ReactNode } from "react";
import { formatWhen } from "../ui/format";
import { Dialog as UiDialog } from "../ui/Dialog";

export type Json = Record<string, unknown>;
export const enc = encodeURIComponent;
export const str = (v: unknown, fallback = ""): string => (typeof v === "string" && v ? v : typeof v === "number" ? String(v) : fallback);
export const obj = (v: unknown): Json => (typeof v === "object" && v !== null ? (v as Json) : {});
export const list = (v: unknown): Json[] => (Array.isArray(v) ? v.filter((x): x is Json => typeof x === "object" && x !== null) : []);

export interface SessionAction {
  id: string;
  kind: string;
  payload: Json;
  created_at?: string;
}

export function Dialog({ title, onClose, children }: { title: string; onClose(): void; children: ReactNode }) {
  return (
    <UiDialog modal={false} label={title} onClose={onClose} className="br-dialog card">
      <div className="row spread">
        <h3 className="approval-title">{title}</h3>
        <button type="button" className="btn ghost small" onClick={onClose}>
          Close
        </button>
      </div>
      {children}
    </UiDialog>
  );
}

export function Field({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="br-field">
      <span className="small muted">{label}</span>
      <span className="small">{value}</span>
    </div>
  );
}

export function timeIn(start: unknown, zone: unknown): { date: string; time: string } {
  const d = new Date(str(start));
  if (Number.isNaN(d.getTime())) return { date: str(start), time: "" };
  // An appointment is shown in the zone it was booked in; an unknown zone falls back to the clinic's.
  const timeZone = str(zone) || undefined;
  return { date: formatWhen(d, "day", timeZone), time: formatWhen(d, "time", timeZone) };
}

export function Choice({ label, value, options, onChange }: { label: string; value: string; options: string[]; onChange(v: string): void }) {
  return (
    <div className="stack tight">
      {/* A visible name: a placeholder alone is gone once the field is filled. */}
      <LabelledField label={label}>
        <input placeholder={label} value={value} onChange={(e) => onChange(e.target.value)} />
      </LabelledField>
      <div className="row gap wrap">
        {options.map((o) => (
          <button key={o} type="button" className={value === o ? "chip active" : "chip"} onClick={() => onChange(o)}>
            {o}
          </button>
        ))}
      </div>
    </div>
  );
}
