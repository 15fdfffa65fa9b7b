import { useId, useState, type FormEvent } from "react";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { DragRegion } from "../ui/dragRegion";
import { cancelGoogleAuthorization } from "../api/google";
import {
  ClinicFields,
  ProfileFields,
  clinicValue,
  emptyClinic,
  emptyProfile,
  profileValue,
  type ClinicForm,
  type ProfileForm,
} from "./ProfileFields";
import { useSessionStore } from "../state/sessionStore";
import "./session.css";
import { Tabs } from "../ui/Tabs";
import { Field } from "../ui/Field";
import { BrandMark } from "../ui/BrandMark";
import { Button } from "../ui/Button";
import { deferred } from "../ui/deferred";

// Draws only when an update is found: its script waits until the sign-in screen has drawn.
const UpdatePill = deferred(() => import("../updates").then((m) => m.UpdatePill));
// Asked for from the sign-in card only when a password is forgotten.
const PasswordResetCard = deferred(() => import("./PasswordResetCard").then((m) => m.PasswordResetCard));

type Tab = "signin" | "signup";

interface TeamPreview {
  team_name: string;
  admin_first_name?: string | null;
  email_hint?: string | null;
}

const fallback = "Something went wrong";

function GoogleButton({ busy, onStart, onCancel }: { busy: boolean; onStart(): void; onCancel(): void }) {
  if (busy) {
    return (
      <div className="stack google-wait">
        <div className="row">
          <button className="btn google wide" disabled aria-busy="true">
            <span className="spinner" aria-hidden /> Waiting for Google…
          </button>
          <button className="btn ghost" type="button" onClick={onCancel}>
            Cancel
          </button>
        </div>
        <p className="muted small">Finish signing in in your browser, or cancel to try again.</p>
      </div>
    );
  }
  return (
    <button className="btn google wide" type="button" onClick={onStart}>
      <span className="g-mark" aria-hidden>
        G
      </span>
      Continue with Google
    </button>
  );
}

function PasswordField({
  value,
  onChange,
  autoComplete,
  errorId,
}: {
  value: string;
  onChange(v: string): void;
  autoComplete: string;
  /** The form's error, when there is one: the field is marked invalid and described by it. */
  errorId?: string;
}) {
  const [shown, setShown] = useState(false);
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>Password</label>
      <div className="input-with-action">
        <input
          id={id}
          type={shown ? "text" : "password"}
          required
          value={value}
          onChange={(e) => onChange(e.target.value)}
          autoComplete={autoComplete}
          aria-invalid={errorId ? true : undefined}
          aria-describedby={errorId}
        />
        <button type="button" className="input-action" onClick={() => setShown(!shown)}>
          {shown ? "Hide password" : "Show password"}
        </button>
      </div>
    </div>
  );
}

function Divider() {
  return (
    <div className="divider" role="separator">
      <span>{" or use email "}</span>
    </div>
  );
}

function PresentationPanel() {
  return (
    <aside className="auth-aside" aria-hidden>
      <BrandMark large />
      <h2 className="display auth-aside-title">Quorval</h2>
      <p>Your clinical assistant: consultations captured, notes drafted, and routine work handled by your team of teammates.</p>
      <ul className="auth-points">
        <li>Live transcription and structured notes</li>
        <li>Patients, templates and letters in one place</li>
        <li>Plavex teammates that ask before they act</li>
      </ul>
    </aside>
  );
}

export function SignInScreen() {
  const login = useSessionStore((s) => s.login);
  const register = useSessionStore((s) => s.register);
  const loginWithGoogle = useSessionStore((s) => s.loginWithGoogle);

  const [tab, setTab] = useState<Tab>("signin");
  const [step, setStep] = useState<1 | 2>(1);
  const [joining, setJoining] = useState(false);
  const [code, setCode] = useState("");
  const [preview, setPreview] = useState<TeamPreview | null>(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [profile, setProfile] = useState<ProfileForm>(emptyProfile());
  const [clinic, setClinic] = useState<ClinicForm>(emptyClinic());
  const [error, setError] = useState<string | null>(null);
  const errorId = useId();
  const [busy, setBusy] = useState(false);
  const [googleBusy, setGoogleBusy] = useState(false);
  const [resetFor, setResetFor] = useState<string | null>(null);

  const switchTab = (next: Tab) => {
    setTab(next);
    setStep(1);
    setError(null);
    setJoining(false);
    setCode("");
    setPreview(null);
  };

  const run = async (action: () => Promise<void>) => {
    setError(null);
    setBusy(true);
    try {
      await action();
    } catch (err) {
      setError(errorMessage(err, fallback));
    } finally {
      setBusy(false);
    }
  };

  const google = async () => {
    setError(null);
    setGoogleBusy(true);
    try {
      await loginWithGoogle();
    } catch (err) {
      // Desktop sentences arrive as plain text and are not error objects.
      setError(errorMessage(err, fallback));
    } finally {
      setGoogleBusy(false);
    }
  };

  const checkCode = () =>
    run(async () => {
      try {
        const reply = await api.get<TeamPreview>(`/team/code/${encodeURIComponent(code.trim().toUpperCase())}`);
        setPreview(reply);
      } catch (err) {
        throw new Error(errorMessage(err, "That code didn't match a team"));
      }
    });

  const submitSignIn = (e: FormEvent) => {
    e.preventDefault();
    void run(() => login(email.trim(), password));
  };

  const submitSignUp = (e: FormEvent) => {
    e.preventDefault();
    if (step === 1) {
      setError(null);
      setStep(2);
      return;
    }
    if (joining) {
      void run(() =>
        register({
          email: email.trim(),
          password,
          profile: profileValue(profile),
          clinic: null,
          team_code: code.trim().toUpperCase(),
        }),
      );
    } else {
      void run(() => register({ email: email.trim(), password, profile: profileValue(profile), clinic: clinicValue(clinic) }));
    }
  };

  const googleButton = (
    <GoogleButton busy={googleBusy} onStart={() => void google()} onCancel={() => void cancelGoogleAuthorization()} />
  );

  let card;
  if (resetFor !== null) {
    card = <PasswordResetCard initialEmail={resetFor} onBack={() => setResetFor(null)} />;
  } else {
    card = (
      <div className="card auth-card">
        <Tabs
          label="Account"
          className="auth-tabs"
          value={tab}
          onChange={switchTab}
          items={[
            { id: "signin", label: "Sign in" },
            { id: "signup", label: "Create account" },
          ]}
        />

        {tab === "signin" ? (
          <form className="stack" onSubmit={submitSignIn}>
            <h1 className="display">Welcome back</h1>
            <p className="lead">Return to your workspace.</p>
            <p className="muted">Sign in securely to continue your clinical work.</p>
            {googleButton}
            <Divider />
            <Field label="Work email">
              <input
                type="email"
                required
                value={email}
                onChange={(e) => setEmail(e.target.value)}
                autoComplete="email"
                aria-invalid={error ? true : undefined}
                aria-describedby={error ? errorId : undefined}
              />
            </Field>
            <PasswordField value={password} onChange={setPassword} autoComplete="current-password" errorId={error ? errorId : undefined} />
            <button type="button" className="link-button right" onClick={() => setResetFor(email.trim())}>
              Forgot password?
            </button>
            <button className="btn primary wide" type="submit" disabled={busy}>
              Sign in securely
            </button>
          </form>
        ) : (
          <form className="stack" onSubmit={submitSignUp}>
            <p className="auth-step-counter">Step {step} of 2</p>
            {step === 1 && !joining && (
              <>
                <h1 className="display">Create your account</h1>
                <p className="lead">Start with the essentials.</p>
                <p className="muted">Use your work email and a secure password.</p>
                {googleButton}
                <Divider />
              </>
            )}
            {step === 1 && joining && (
              <>
                <h1 className="display">Join your team</h1>
                <p className="lead">Join with your invite code.</p>
                <p className="muted">Enter the code your team admin shared — we'll confirm the team before asking for anything else.</p>
                {!preview ? (
                  <div className="stack">
                    <label className="field">
                      <span>Invite code</span>
                      <input
                        value={code}
                        placeholder="e.g. K7Q2M9XB"
                        onChange={(e) => setCode(e.target.value.toUpperCase())}
                        autoCapitalize="characters"
                      />
                    </label>
                    <button
                      type="button"
                      className="btn secondary wide"
                      disabled={code.trim().length < 4 || busy}
                      onClick={() => void checkCode()}
                    >
                      Check code
                    </button>
                  </div>
                ) : (
                  <div className="auth-team-preview" data-testid="team-preview">
                    <p>
                      <strong>{preview.team_name}</strong>
                      {preview.admin_first_name ? " — " + preview.admin_first_name + "'s team" : ""}
                    </p>
                    {preview.email_hint && (
                      <p className="muted small">{"This invite was sent to " + preview.email_hint + " — use that address below."}</p>
                    )}
                    <button
                      type="button"
                      className="link-button"
                      onClick={() => {
                        setPreview(null);
                        setCode("");
                      }}
                    >
                      Use a different code
                    </button>
                  </div>
                )}
                {preview && <p className="muted small">These sign you in. Use the address the invite was sent to.</p>}
              </>
            )}
            {step === 1 && (!joining || preview) && (
              <>
                <label className="field">
                  <span>Work email</span>
                  <input type="email" required value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" />
                </label>
                <PasswordField value={password} onChange={setPassword} autoComplete="new-password" errorId={error ? errorId : undefined} />
                <button className="btn primary wide" type="submit" disabled={busy}>
                  Continue
                </button>
              </>
            )}
            {step === 2 && (
              <>
                <h1 className="display">Complete your profile</h1>
                <p className="lead">{joining ? "Tell us about you." : "Tell us about your practice."}</p>
                {!joining && <p className="muted">These details personalise reports and clinical documents.</p>}
                <ProfileFields value={profile} onChange={setProfile} />
                {!joining && <ClinicFields value={clinic} onChange={setClinic} />}
                <div className="row">
                  <Button variant="ghost" onClick={() => setStep(1)}>
                    Back
                  </Button>
                  <button className="btn primary grow" type="submit" disabled={busy}>
                    {joining ? "Join team" : "Create account"}
                  </button>
                </div>
              </>
            )}
            {step === 1 && (
              <button
                type="button"
                className="link-button"
                onClick={() => {
                  setJoining(!joining);
                  setCode("");
                  setPreview(null);
                  setError(null);
                }}
              >
                {joining ? "Create my own clinic instead" : "Have an invite code? Join a team"}
              </button>
            )}
          </form>
        )}
        {error && (
          <div className="error-box" role="alert" data-testid="form-error" id={errorId}>
            {error}
          </div>
        )}
      </div>
    );
  }

  return (
    <div className="auth-screen">
      <header className="auth-titlebar">
        <DragRegion className="drag-fill" />
        <UpdatePill />
      </header>
      <div className="auth-body">
        <PresentationPanel />
        <main className="auth-main">
          {card}
          <p className="fine-print">By continuing, you agree to use Quorval as clinical decision support and verify critical information.</p>
        </main>
      </div>
    </div>
  );
}
