import { useId } from "react";

/** A labelled on/off switch with an optional line of explanation. */
export function Switch({
  label,
  hint,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  disabled?: boolean;
  onChange(next: boolean): void;
}) {
  const hintId = useId();
  return (
    <div className="switch-row">
      <div className="stack tight grow">
        <span className="switch-label">{label}</span>
        {hint && (
          <span className="muted small" id={hintId}>
            {hint}
          </span>
        )}
      </div>
      <button
        type="button"
        className="switch"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        aria-describedby={hint ? hintId : undefined}
        disabled={disabled}
        onClick={() => onChange(!checked)}
      >
        {checked ? "On" : "Off"}
      </button>
    </div>
  );
}
