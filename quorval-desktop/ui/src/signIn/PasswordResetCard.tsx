import { useState, type FormEvent } from "react";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { resetTokenFrom } from "./resetToken";
import "./session.css";

type Stage = "request" | "sent" | "done";

export function PasswordResetCard({ initialEmail, onBack }: { initialEmail: string; onBack(): void }) {
  const [stage, setStage] = useState<Stage>("request");
  const [email, setEmail] = useState(initialEmail);
  const [sentTo, setSentTo] = useState("");
  const [link, setLink] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const request = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setBusy(true);
    const address = email.trim();
    try {
      await api.post("/auth/password/reset", { email: address });
      setSentTo(address);
      setStage("sent");
    } catch (err) {
      setError(errorMessage(err, "Could not send the reset email."));
    } finally {
      setBusy(false);
    }
  };

  const confirmReset = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    const token = resetTokenFrom(link);
    if (!token) return setError("Paste the full reset link from your email.");
    if (password.length < 8) return setError("Password must be at least 8 characters.");
    if (password !== confirm) return setError("Those passwords don’t match.");
    setBusy(true);
    try {
      await api.post("/auth/password/reset/confirm", { token, new_password: password });
      setStage("done");
    } catch (err) {
      setError(errorMessage(err, "Couldn’t reset — the link may have expired. Send a new one."));
    } finally {
      setBusy(false);
    }
  };

  if (stage === "done") {
    return (
      <div className="card auth-card" data-testid="reset-card">
        <h1 className="display">Password updated.</h1>
        <p className="muted">You can now sign in with your new password.</p>
        <div className="notice success">
          <strong>Your password has been updated</strong>
          <p>Use your new password to sign in to your workspace.</p>
        </div>
        <button className="btn primary wide" onClick={onBack}>
          Back to sign in
        </button>
      </div>
    );
  }

  return (
    <div className="card auth-card" data-testid="reset-card">
      <button className="link-button" onClick={onBack}>
        <span aria-hidden>←</span> Back to sign in
      </button>
      <p className="eyebrow">Account recovery</p>
      <h1 className="display">Reset your password.</h1>
      {stage === "request" ? (
        <form onSubmit={request} className="stack">
          <p className="muted">We’ll email you a secure link to set a new password.</p>
          <label className="field">
            <span>Work email</span>
            <input type="email" required value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" />
          </label>
          {error && <div className="error-box" role="alert">{error}</div>}
          <button className="btn primary wide" type="submit" disabled={busy}>
            Send reset link
          </button>
        </form>
      ) : (
        <form onSubmit={confirmReset} className="stack">
          <p className="muted">Open the email, copy the reset link, and paste it below.</p>
          <p className="note">{"If an account exists for " + sentTo + ", a reset link is on its way."}</p>
          <label className="field">
            <span>Paste the reset link from your email</span>
            <input value={link} onChange={(e) => setLink(e.target.value)} />
          </label>
          <label className="field">
            <span>New password</span>
            <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" />
          </label>
          <label className="field">
            <span>Confirm new password</span>
            <input
              type="password"
              placeholder="Re-enter password"
              value={confirm}
              onChange={(e) => setConfirm(e.target.value)}
              autoComplete="new-password"
            />
          </label>
          {error && <div className="error-box" role="alert">{error}</div>}
          <button className="btn primary wide" type="submit" disabled={busy}>
            Set new password
          </button>
          <button
            type="button"
            className="link-button"
            onClick={() => {
              setError(null);
              setStage("request");
            }}
          >
            Didn’t get it? Resend
          </button>
        </form>
      )}
    </div>
  );
}
