import type { Clinic, Profile } from "../state/sessionStore";

export const genderOptions: [string, string][] = [
  ["", "—"],
  ["Male", "Male"],
  ["Female", "Female"],
  ["Other", "Other"],
  ["Prefer not to say", "Prefer not to say"],
];

export const countryOptions: [string, string][] = [
  ["GB", "United Kingdom"],
  ["US", "United States"],
  ["IN", "India"],
  ["CA", "Canada"],
  ["AU", "Australia"],
  ["DE", "Germany"],
  ["FR", "France"],
  ["AE", "United Arab Emirates"],
  ["SG", "Singapore"],
  ["ZA", "South Africa"],
];

export interface ProfileForm {
  first_name: string;
  last_name: string;
  gender: string;
  date_of_birth: string;
  provider_id: string;
}

export interface ClinicForm {
  clinic_name: string;
  street_address: string;
  city: string;
  state: string;
  country: string;
}

export const emptyProfile = (first = ""): ProfileForm => ({
  first_name: first,
  last_name: "",
  gender: "",
  date_of_birth: "",
  provider_id: "",
});
export const emptyClinic = (): ClinicForm => ({ clinic_name: "", street_address: "", city: "", state: "", country: "GB" });

const orNull = (v: string) => (v.trim() ? v.trim() : null);

export function profileValue(f: ProfileForm): Profile {
  return {
    first_name: orNull(f.first_name),
    last_name: orNull(f.last_name),
    gender: orNull(f.gender),
    date_of_birth: orNull(f.date_of_birth),
    provider_id: orNull(f.provider_id),
  };
}

export function clinicValue(f: ClinicForm): Clinic {
  return {
    clinic_name: f.clinic_name.trim(),
    street_address: orNull(f.street_address),
    city: orNull(f.city),
    state: orNull(f.state),
    pincode: null,
    country: f.country || "GB",
  };
}

export function ProfileFields({ value, onChange }: { value: ProfileForm; onChange(v: ProfileForm): void }) {
  const set = (k: keyof ProfileForm) => (e: { target: { value: string } }) => onChange({ ...value, [k]: e.target.value });
  return (
    <div className="form-grid">
      <label className="field">
        <span>First name *</span>
        <input required value={value.first_name} onChange={set("first_name")} autoComplete="given-name" />
      </label>
      <label className="field">
        <span>Last name</span>
        <input value={value.last_name} onChange={set("last_name")} autoComplete="family-name" />
      </label>
      <label className="field">
        <span>Gender</span>
        <select value={value.gender} onChange={set("gender")}>
          {genderOptions.map(([v, label]) => (
            <option key={label} value={v}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span>Date of birth</span>
        <input type="date" value={value.date_of_birth} onChange={set("date_of_birth")} />
      </label>
    </div>
  );
}

export function ClinicFields({ value, onChange }: { value: ClinicForm; onChange(v: ClinicForm): void }) {
  const set = (k: keyof ClinicForm) => (e: { target: { value: string } }) => onChange({ ...value, [k]: e.target.value });
  return (
    <div className="form-grid">
      <label className="field">
        <span>Clinic name *</span>
        <input required minLength={2} value={value.clinic_name} onChange={set("clinic_name")} autoComplete="organization" />
      </label>
      <label className="field">
        <span>Country *</span>
        <select value={value.country} onChange={set("country")}>
          {countryOptions.map(([code, label]) => (
            <option key={code} value={code}>
              {label}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}
