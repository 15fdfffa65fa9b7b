// Service status words and build names as a clinician reads them.

const statusLabels: Record<string, string> = {
  awaiting_user: "Waiting for you",
  awaiting_approval: "Waiting for approval",
  awaiting_input: "Waiting for your answer",
  needs_review: "Needs review",
  in_progress: "In progress",
  running: "Running",
  queued: "Queued",
  pending: "Pending",
  completed: "Completed",
  complete: "Completed",
  succeeded: "Completed",
  done: "Done",
  failed: "Failed",
  error: "Failed",
  cancelled: "Cancelled",
  canceled: "Cancelled",
  stopped: "Stopped",
  paused: "Paused",
  idle: "Idle",
  draft: "Draft",
  active: "Active",
  inactive: "Inactive",
  expired: "Expired",
  revoked: "Revoked",
  accepted: "Accepted",
  connected: "Connected",
  disconnected: "Disconnected",
  ready: "Ready",
  processing: "Processing",
  indexed: "Ready",
};

/** A status word as its label: the known ones by name, any other with its underscores as spaces. */
export function statusLabel(status: unknown, none = ""): string {
  if (typeof status !== "string" || !status.trim()) return none;
  const key = status.trim().toLowerCase();
  if (key in statusLabels) return statusLabels[key];
  const words = key.replace(/[_-]+/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** "v1.4.2" for a release; a development or test build is named as such, not by its internal tag. */
export function versionLabel(version: string | null | undefined): string {
  if (!version) return "—";
  return /^\d+(\.\d+){1,3}([-+][0-9A-Za-z.-]+)?$/.test(version) ? `v${version}` : "Development build";
}
