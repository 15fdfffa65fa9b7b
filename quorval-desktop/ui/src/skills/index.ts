export { ClinicSkillsAwaitingReview } from "./ClinicReviewList";
export { PackageInstall } from "./PackageInstall";
export { useSkills } from "./skillsApi";
