export { ApprovalCard, BatchApprovalCard, StepUpConfirm, WithSessionPatient } from "./ApprovalCards";
export { knownPatient, type ApprovalPatient } from "./approvalPatient";
export { useApprovalsList } from "./approvalsList";
export { ApprovalsSection, PermissionOffer } from "./ApprovalsSection";
export { BloodReviewPanel } from "./BloodReviewPanel";
export { actionTitle, mergeApprovals, type Decision, type ListedRequest, type PendingApprovals, type ResolveOptions } from "./approvals";
export { currentWorkflowStep, repairedErrorText, statusLabel, type SessionEvent, type TranscriptItem } from "./transcript";
export { useAgentSession, type AgentSession } from "./useAgentSession";
