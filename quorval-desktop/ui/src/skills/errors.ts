import { isApiError, isRawMessage } from "../api/errors";

// Codes the service gives for skills, drafts, the catalog and the library, in the user's words.
export const skillErrorTexts: Record<string, string> = {
  validator_pending: "Publishing unlocks after the next backend update. Your correction is kept exactly as reviewed.",
  version_conflict: "This skill changed elsewhere, so that wasn't done. It has been reloaded — check it and try again.",
  no_changes: "Those choices don't change the skill, so there's nothing new to review.",
  draft_pending: "This skill has another draft in progress. Finish or discard it first.",
  not_ready: "The correction in progress isn't ready yet. Try again in a moment.",
  clinic_skill: "This skill came from your clinic's catalog. Ask its author to correct it and share the new version.",
  phi_detected: "That looks like patient details, which a skill never keeps. Describe the problem without them.",
  unknown_step: "That step isn't part of this skill any more. Reload and try again.",
  share_not_ready: "This skill isn't ready to share yet.",
  no_clinic: "Join or create a clinic team to share skills with it.",
  already_shared: "This version is already with your clinic.",
  version_already_shared: "This version is already with your clinic.",
  rebuild_mismatch: "This skill's package can't be reproduced exactly, so it can't be shared. Publish a new version of it first.",
  no_source: "This skill was installed without its teaching, so it can't be corrected or shared from here.",
  skill_revoked: "Your clinic withdrew this skill, so it can't run or be installed.",
  not_published: "This skill isn't approved in your clinic's catalog any more.",
  envelope_invalid: "The clinic's approval of this skill doesn't verify, so it wasn't installed.",
  review_mismatch: "The skill changed after you reviewed it, so nothing was done. Review it again.",
  not_pending: "Someone already decided on this skill.",
  invalid_package: "This shared package no longer checks out, so it can't be approved.",
  signing_unavailable: "Approvals can't be signed on this server right now. Try again later.",
  not_clinic_manager: "Only the clinic owner or an admin can do that.",
  mfa_required: "Confirm it's you before letting a skill save on its own.",
  not_eligible: "This skill hasn't earned saving on its own yet.",
  owner_approval_required: "The clinic owner has to approve this clinic skill saving on its own first.",
  trial_not_passed: "This trial didn't finish, so there's nothing to do for real.",
  skill_changed: "The skill changed since this trial. Run a new trial first.",
  trial_inputs_gone: "This trial's details are no longer held. Start a supervised live run and enter them again.",
  skill_not_on_bot: "That teammate doesn't have this skill. Add it to their skills first.",
  skill_not_ready: "This skill isn't proven enough to run unattended yet.",
  invalid_skill_inputs: "Some details don't fit what this skill expects. Check them and try again.",
};

export const libraryErrorTexts: Record<string, string> = {
  ...skillErrorTexts,
  invalid_binding: "One of those addresses can't be used. Check it and preview again.",
  library_entry_not_found: "This skill isn't in the library any more.",
  not_clinic_approved: "Only a skill your clinic approved can go to the library. Approve it in the clinic catalog first.",
  already_in_library: "This version is already in the library.",
  version_already_submitted: "A different build of this version is already in the library. Publish a new version to offer it.",
  skill_revoked: "Quorval withdrew this skill from the library, so it can't be installed or run.",
  not_published: "This skill isn't approved for the library.",
  envelope_invalid: "Quorval's approval of this skill doesn't verify, so it wasn't installed.",
  review_mismatch: "The skill changed after you reviewed it, so nothing was done. Preview it again.",
  not_pending: "Someone already decided on this submission.",
  invalid_package: "This package no longer checks out.",
  signing_unavailable: "Approvals can't be signed on this server right now. Try again later.",
  not_clinic_manager: "Only the clinic owner or an admin can offer the clinic's skills to the library.",
  clinician_only: "The skill library is for the clinicians on your team.",
  validator_pending: "Installing taught skills unlocks after the next backend update.",
};

/** One sentence for a failed skill call: the code's text, else the service's own message, else the fallback. */
export function skillErrorText(error: unknown, fallback: string, table: Record<string, string> = skillErrorTexts): string {
  if (isApiError(error)) {
    const known = table[error.code];
    if (known) return known;
    if (error.message && !isRawMessage(error.message)) return error.message;
    return fallback;
  }
  if (error instanceof Error && error.message && !(error instanceof TypeError) && !isRawMessage(error.message)) return error.message;
  return fallback;
}

export const isStatus = (error: unknown, status: number) => isApiError(error) && error.status === status;
export const errorCode = (error: unknown) => (isApiError(error) ? error.code : undefined);

/** Reads of the skills area retry once, and only for failures on the service's side or the network. */
export function retryServerSide(times: number) {
  return (failureCount: number, error: unknown) => {
    if (failureCount >= times) return false;
    return !(isApiError(error) && error.status < 500);
  };
}
