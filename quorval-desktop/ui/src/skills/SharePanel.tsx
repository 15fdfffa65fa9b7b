import type { Skill } from "./skillsApi";
import type { Readiness } from "./runRules";

export function SharePanel({ taught }: { skill: Skill; taught: boolean; readiness?: Readiness }) {
  if (!taught) return <p className="muted">Only taught skills can be shared with your clinic.</p>;
  return <p className="muted">This server can't share skills with your clinic yet. Until then it stays yours.</p>;
}
