import { useState, type FormEvent } from "react";
import { errorMessage } from "../api/errors";
import { DragRegion } from "../ui/dragRegion";
import { ClinicFields, ProfileFields, clinicValue, emptyClinic, emptyProfile, profileValue } from "./ProfileFields";
import { useSessionStore } from "../state/sessionStore";
import "./session.css";

export function DetailsScreen() {
  const user = useSessionStore((s) => s.user);
  const completeOnboarding = useSessionStore((s) => s.completeOnboarding);
  const logout = useSessionStore((s) => s.logout);
  const [profile, setProfile] = useState(emptyProfile(user?.first_name ?? ""));
  const [clinic, setClinic] = useState(emptyClinic());
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      await completeOnboarding({ profile: profileValue(profile), clinic: clinicValue(clinic) });
    } catch (err) {
      setError(errorMessage(err, "Could not complete setup"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="auth-screen">
      <header className="auth-titlebar">
        <DragRegion className="drag-fill" />
      </header>
      <main className="auth-main single">
        <form className="card auth-card stack" onSubmit={submit}>
          <h1 className="display">Complete your profile</h1>
          <p className="lead">Almost ready for your first consultation.</p>
          <p className="muted">Add the essentials now. You can refine every detail later.</p>
          <ProfileFields value={profile} onChange={setProfile} />
          <ClinicFields value={clinic} onChange={setClinic} />
          {error && <div className="error-box" role="alert">{error}</div>}
          <button className="btn primary wide" type="submit" disabled={busy}>
            Finish setup
          </button>
          <button type="button" className="link-button" onClick={() => void logout()}>
            Sign out and use another account
          </button>
        </form>
      </main>
    </div>
  );
}
