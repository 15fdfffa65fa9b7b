import type { QueryClient } from "@tanstack/react-query";
import { api } from "../api/client";
import { formatCalendarDay } from "../ui/format";

export type Gender = "Male" | "Female" | "Non-binary" | "Prefer not to say";
export const genders: Gender[] = ["Male", "Female", "Non-binary", "Prefer not to say"];

export interface Patient {
  id: string;
  full_name: string;
  identifier: string | null;
  date_of_birth: string | null;
  gender: Gender | null;
  email: string | null;
  updated_at?: string;
}

export interface PatientList {
  items: Patient[];
  total: number;
}

export interface PatientDocument {
  id: string;
  file_name: string | null;
  content_type: string | null;
  created_at: string;
  url: string;
}

export interface PatientBody {
  full_name: string;
  identifier?: string | null;
  date_of_birth: string | null;
  gender: string | null;
  email: string | null;
}

export interface PatientMatch {
  source: string;
  external_id: string;
  patient_id: string | null;
  full_name: string;
  date_of_birth: string | null;
  identifier: string | null;
  gender: string | null;
  last_seen_at: string | null;
}

export interface PatientSearchSource {
  source: string;
  state: string;
  count: number | null;
  error: string | null;
}

const listPath = (base: string, page: number, search: string) =>
  `${base}?page=${page}&page_size=30` + (search ? `&search=${encodeURIComponent(search)}` : "");

const seg = (id: string) => encodeURIComponent(id);

export const patientsApi = {
  list: (page = 1, search = "", signal?: AbortSignal) => api.get<PatientList>(listPath("/patients", page, search), signal),
  create: (body: PatientBody, key?: string) => api.post("/patients", body, key ? { idempotencyKey: key } : undefined),
  update: (id: string, body: PatientBody) => api.patch(`/patients/${seg(id)}`, body),
  get: (id: string) => api.get<Patient>(`/patients/${seg(id)}`),
  documents: (id: string) => api.get<{ items: PatientDocument[]; total: number }>(`/patients/${seg(id)}/documents`),
  uploadDocument(id: string, file: File) {
    const form = new FormData();
    form.append("file", file);
    return api.upload(`/patients/${seg(id)}/documents`, form);
  },
  remove: (id: string) => api.delete(`/patients/${seg(id)}`),
};

export const ehrPatientsApi = {
  searchPatients: (query: string, limit = 8) =>
    api.get<{ matches: PatientMatch[]; sources: PatientSearchSource[] }>(
      `/ehr/patients/search?q=${encodeURIComponent(query)}&limit=${limit}`,
    ),
  linkPatient: (match: PatientMatch) =>
    api.post<{ patient_id: string }>("/ehr/patients/link", {
      source: match.source,
      external_id: match.external_id,
      full_name: match.full_name,
      identifier: match.identifier,
      date_of_birth: match.date_of_birth,
      gender: match.gender,
    }),
};

/** The other screens' patient choice: the first page of the directory. */
export const allPatientsKey = ["patients", "all"] as const;
export const allPatientsQuery = {
  queryKey: allPatientsKey,
  queryFn: () => patientsApi.list(1, ""),
};

export function invalidatePatients(client: QueryClient): Promise<void> {
  return client.invalidateQueries({ queryKey: ["patients"] });
}

export interface PatientForm {
  firstName: string;
  lastName: string;
  email: string;
  date_of_birth: string;
  gender: string;
  identifier: string;
}

export const emptyPatientForm: PatientForm = {
  firstName: "",
  lastName: "",
  email: "",
  date_of_birth: "",
  gender: "",
  identifier: "",
};

const orNull = (s: string) => (s.trim() ? s.trim() : null);

export function patientBody(form: PatientForm, forUpdate = false): PatientBody {
  const body: PatientBody = {
    full_name: `${form.firstName.trim()} ${form.lastName.trim()}`.trim(),
    date_of_birth: form.date_of_birth || null,
    gender: form.gender || null,
    email: orNull(form.email),
  };
  if (!forUpdate) body.identifier = orNull(form.identifier);
  return body;
}

export function patientForm(p: Patient): PatientForm {
  const [first = "", ...rest] = p.full_name.trim().split(" ");
  return {
    firstName: first,
    lastName: rest.join(" "),
    email: p.email ?? "",
    date_of_birth: p.date_of_birth ?? "",
    gender: p.gender ?? "",
    identifier: p.identifier ?? "",
  };
}

export function nameInitials(name: string | null | undefined): string {
  return (name ?? "")
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => w[0])
    .join("")
    .toUpperCase();
}

/** A calendar day: "2024-03-05" must stay 5 March in every time zone. */
export function dateOfBirthText(dob: string | null | undefined): string {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(dob ?? "")) return "Not provided";
  return formatCalendarDay(dob) || "Not provided";
}

export function documentKind(contentType: string | null | undefined): string {
  const t = (contentType ?? "").toLowerCase();
  if (t.includes("pdf")) return "PDF";
  if (t.includes("image/")) return "Image";
  if (t.includes("msword") || t.includes("wordprocessingml")) return "Word";
  if (t.includes("csv") || t.includes("tsv")) return "Spreadsheet";
  if (t.includes("json")) return "JSON";
  if (t.includes("text/")) return "Text";
  return "File";
}

export function localMatch(p: Patient): PatientMatch {
  return {
    source: "quorval_native",
    external_id: p.id,
    patient_id: p.id,
    full_name: p.full_name,
    date_of_birth: p.date_of_birth,
    identifier: p.identifier,
    gender: p.gender,
    last_seen_at: null,
  };
}
