import { useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { skillErrorText } from "./errors";
import { withoutScheme } from "./plan";
import { packagesApi, skillsKey, useConnectedIntegrations, useSkills, type PackageInspection } from "./skillsApi";
import "./skills.css";
import { Pill } from "../ui/Pill";
import { Dialog } from "../ui/Dialog";
import { LoadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";

export const maxPackageBytes = 1024 * 1024;

/** Why a picked file can't be a skill package, or null when it may be inspected. */
export function packageFileProblem(file: { name: string; size: number }): string | null {
  if (!file.name.toLowerCase().endsWith(".zip")) return "Choose a .zip skill package.";
  if (file.size > maxPackageBytes) return "Choose a package no larger than 1 MB.";
  return null;
}

const writeCapabilities = new Set([
  "browser_commit",
  "browser_create_document",
  "browser_submit",
  "browser_upload",
  "browser_visual_click",
  "browser_letter_insert",
]);

export const shortDigest = (sha: string) => (sha.length > 8 ? `${sha.slice(0, 4)}…${sha.slice(-4)}` : sha);

function publisherName(p: PackageInspection["manifest"]["publisher"]): string {
  if (!p) return "";
  return typeof p === "string" ? p : (p.name ?? "");
}

export function PackageInstall({ onClose }: { onClose: () => void }) {
  const qc = useQueryClient();
  const input = useRef<HTMLInputElement>(null);
  const [file, setFile] = useState<File | null>(null);
  const [review, setReview] = useState<PackageInspection | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const integrations = useConnectedIntegrations();
  const skills = useSkills();
  const installed = itemsOf(listState(skills));

  const pick = async (f: File | undefined) => {
    if (!f) return;
    setError(null);
    setReview(null);
    const problem = packageFileProblem(f);
    if (problem) return setError(problem);
    setFile(f);
    setBusy(true);
    try {
      setReview(await packagesApi.inspect(f));
    } catch (e) {
      setError(skillErrorText(e, "That package couldn't be read. Check the file and try again."));
    } finally {
      setBusy(false);
    }
  };

  const existing = review ? installed.find((s) => s.package?.manifest?.id && s.package.manifest.id === review.manifest.id) : undefined;

  const install = async () => {
    if (!file || !review) return;
    setBusy(true);
    setError(null);
    try {
      await packagesApi.install(
        file,
        review.sha256,
        existing ? { skillId: existing.id, expectedVersion: existing.row_version ?? existing.package?.row_version ?? 0 } : undefined,
      );
      void qc.invalidateQueries({ queryKey: skillsKey });
      setDone(true);
    } catch (e) {
      setError(skillErrorText(e, "The package couldn't be installed. Try again."));
    } finally {
      setBusy(false);
    }
  };

  const m = review?.manifest;
  const caps = m?.required_capabilities ?? [];
  const writes = caps.some((c) => writeCapabilities.has(c));
  const reads = caps.filter((c) => !writeCapabilities.has(c));
  const vendor = m?.integration_vendor;
  // Unknown until the connections answered: a failed read is never "not connected".
  const connected = !vendor || (integrations.data ? integrations.data.some((i) => i.vendor === vendor || i.mention_slug === vendor) : undefined);

  return (
      <Dialog label="Install a package" onClose={onClose} locked={busy} className="skill-dialog card" layerClassName="skill-dialog-backdrop">
        <h2 className="section-heading">Install a package</h2>
        {!review && (
          <div
            className="notice"
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => {
              e.preventDefault();
              void pick(e.dataTransfer.files[0]);
            }}
          >
            <p>Drop a .zip skill package here, or</p>
            <button className="btn small" disabled={busy} onClick={() => input.current?.click()}>
              Choose a file
            </button>
            <input
              ref={input}
              type="file"
              accept=".zip"
              aria-label="Skill package"
              hidden
              onChange={(e) => void pick(e.target.files?.[0])}
            />
          </div>
        )}
        {review && m && !done && (
          <div className="stack tight" aria-label="Package review">
            <p>
              <strong>{m.name ?? m.id}</strong> <span className="muted">v{m.version}</span>
            </p>
            <p className="muted small">
              {publisherName(m.publisher)}
              {review.publisher_verified ? " · verified" : " · identity not verified"}
            </p>
            <p className="small">Websites it may open: {(m.allowed_origins ?? []).map(withoutScheme).join(", ") || "none"}</p>
            <p className="small">
              {writes && "Reviewed form & document writes (each asks for your approval)"}
              {writes && reads.length > 0 && " · "}
              {reads.length > 0 && `Reading: ${reads.join(", ")}`}
            </p>
            {vendor && (
              <p className="small">
                Runs through {vendor}
                {connected === false && <Pill tone="warn">Not connected yet</Pill>}
                {connected === undefined && integrations.isError && <span className="muted"> · whether it is connected could not be checked</span>}
              </p>
            )}
            {m.letter_template != null && <p className="small">Adds a letter template.</p>}
            {review.instructions && <pre className="error-details">{review.instructions}</pre>}
            <p className="muted small">SHA-256 {shortDigest(review.sha256)}</p>
            {skills.isError && !skills.data && (
              <LoadError
                what="Your installed skills could not be checked, so whether this replaces one is not known."
                error={skills.error}
                retrying={skills.isFetching}
                onRetry={() => void skills.refetch()}
              />
            )}
            {existing && <p className="muted small">{`Replaces v${existing.version ?? ""} · existing tasks keep their pinned version`}</p>}
          </div>
        )}
        {done && <p className="notice success">Installed.</p>}
        {error && <p className="error-box">{error}</p>}
        <div className="row spread">
          <button className="btn" onClick={onClose}>
            {done ? "Close" : "Cancel"}
          </button>
          {review && !done && (
            <button className="btn primary" disabled={busy || !skills.data} onClick={() => void install()}>
              {existing ? "Install reviewed update" : "Install"}
            </button>
          )}
        </div>
      </Dialog>
  );
}
