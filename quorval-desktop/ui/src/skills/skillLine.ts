import { plural } from "./plan";
import { skillPlan, type Skill } from "./skillsApi";

/** "Taught · 4 steps · v1.2" for skills with a plan, the description for the others. */
export function skillLine(skill: Skill): string {
  const plan = skillPlan(skill);
  if (!plan) return skill.description ?? "";
  const origin = skill.catalog ? (skill.catalog.scope === "library" ? "From the library" : "From your clinic") : "Taught";
  return `${origin} · ${plural(plan.steps.length, "step")}` + (skill.version ? ` · v${skill.version}` : "");
}
