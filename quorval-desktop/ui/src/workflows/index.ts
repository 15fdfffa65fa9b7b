export { RunDialog, type Cohort } from "./RunDialog";
export { createWorkflow, useWorkflows } from "./workflowApi";
export { browserTimezone, guessCohortWindow, takesInput, type Graph, type Workflow } from "./workflowRules";
