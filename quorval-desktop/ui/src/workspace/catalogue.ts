export interface CatalogueTask {
  number: number;
  label: string;
  name: string;
  utterance: string;
  section: string;
  patient: boolean;
  ready: boolean;
}

export const clinicalSections = [
  "Chart review & clinical reasoning",
  "Results management",
  "Medication safety",
  "Referrals & transitions of care",
  "Chronic care, prevention & population health",
  "Consultation & patient communication",
];
export const adminSections = [
  "Coding, billing & prior authorization",
  "Documents & paperwork",
  "Workflow, tasks & team coordination",
  "Phones & messaging",
  "Portals, systems & integrations",
  "Knowledge & team memory",
  "Background work & accountability",
];

// [section, label, name, utterance, patient context, ready in chat]
type Row = [number, string, string, string, 0 | 1, 0 | 1];
const rows: Row[] = [
  [0, "Summary", "Summarise the chart", "Summarise this patient's chart before my appointment", 1, 1],
  [0, "Problems", "Reconcile the problem list", "Check the problem list against recent notes and flag anything missing", 1, 1],
  [0, "Timeline", "Build a timeline", "Build a timeline of this patient's key events over the last two years", 1, 1],
  [0, "Differential", "Suggest a differential", "Suggest a differential for these symptoms with the evidence for each", 1, 1],
  [0, "Gaps", "Find care gaps", "Find open care gaps in this chart", 1, 1],
  [0, "Pre-visit", "Prepare for clinic", "Prepare a one-line brief for each patient in today's clinic", 0, 1],
  [0, "Allergies", "Check allergy records", "Check the allergy record is consistent across notes", 1, 1],
  [0, "History", "Pull family history", "Pull together the family history mentioned in past notes", 1, 1],
  [0, "Notes", "Compare notes", "Compare the last two consultation notes and tell me what changed", 1, 1],
  [1, "Inbox", "Triage results inbox", "Sort today's results into normal, needs action and urgent", 0, 1],
  [1, "Abnormal", "Flag abnormal results", "Flag abnormal results from the last week that have no follow-up", 0, 1],
  [1, "Trends", "Show result trends", "Show this patient's kidney function trend", 1, 1],
  [1, "Bloods", "Review a blood panel", "Review the latest blood panel and draft a result note", 1, 1],
  [1, "Outstanding", "Chase outstanding tests", "List tests ordered more than two weeks ago with no result", 0, 1],
  [1, "Imaging", "Summarise imaging", "Summarise the imaging reports on file", 1, 1],
  [1, "Normal letters", "Draft normal result letters", "Draft letters for patients whose results came back normal", 0, 0],
  [1, "Critical", "Watch for critical values", "(Background) Tell me when a critical value arrives", 0, 0],
  [1, "Repeat", "Plan repeat tests", "Work out which repeat tests are due for this patient", 1, 1],
  [2, "Interactions", "Check interactions", "Check current medications for interactions", 1, 1],
  [2, "Duplicates", "Find duplicate therapy", "Find duplicated drug classes on the medication list", 1, 1],
  [2, "Renal dosing", "Check renal dosing", "Check doses against the latest kidney function", 1, 1],
  [2, "Monitoring", "Check drug monitoring", "List patients on drugs that need monitoring bloods that are overdue", 0, 1],
  [2, "Reconcile", "Reconcile medications", "Reconcile the discharge medication list with the chart", 1, 1],
  [2, "Deprescribe", "Suggest deprescribing", "Suggest medicines that could be stopped, with reasons", 1, 1],
  [2, "Alerts", "Review safety alerts", "Check our patients against the latest drug safety alert", 0, 1],
  [2, "Refills", "Review refill requests", "Review today's refill requests and flag any that need a review first", 0, 1],
  [2, "Pregnancy", "Check pregnancy safety", "Check this patient's medicines for pregnancy safety", 1, 1],
  [3, "Referral", "Draft a referral", "Draft a referral letter for this patient", 1, 1],
  [3, "Discharge", "Act on a discharge summary", "Read the discharge summary and list the actions for us", 1, 1],
  [3, "Tracking", "Track open referrals", "List referrals sent more than a month ago with no appointment", 0, 1],
  [3, "Criteria", "Check referral criteria", "Check whether this patient meets the referral criteria", 1, 1],
  [3, "Handover", "Write a handover", "Write a handover for the covering clinician", 0, 1],
  [3, "Letters", "Process clinic letters", "Summarise incoming clinic letters and the actions they ask for", 0, 1],
  [3, "Follow-up", "Book follow-up", "(Needs phones) Book follow-up for patients discharged this week", 0, 0],
  [3, "Urgent", "Fast-track a referral", "Prepare an urgent suspected-cancer referral for this patient", 1, 1],
  [3, "Transfer", "Transfer of care note", "Draft a transfer of care note", 1, 1],
  [4, "Registers", "Check disease registers", "Find patients with diabetes codes missing from the register", 0, 1],
  [4, "Recall", "Plan recalls", "List patients due an annual review this month", 0, 1],
  [4, "Screening", "Check screening", "Check which screening this patient is due", 1, 1],
  [4, "Vaccines", "Check vaccinations", "Find patients eligible for this season's vaccine who have not had it", 0, 1],
  [4, "Targets", "Review targets", "Show how we are doing on blood pressure targets", 0, 1],
  [4, "Risk", "Calculate risk", "Calculate this patient's cardiovascular risk from the chart", 1, 1],
  [4, "Care plan", "Update a care plan", "Draft an updated care plan for this patient", 1, 1],
  [4, "Frailty", "Review frailty", "List patients with rising frailty scores", 0, 1],
  [4, "Outreach", "Plan outreach", "(Needs messaging) Message patients overdue their review", 0, 0],
  [5, "Notes", "Write up a consultation", "Write up my last consultation as a note", 0, 1],
  [5, "Explain", "Explain results to a patient", "Explain these results in plain language for the patient", 1, 1],
  [5, "Leaflet", "Make a patient leaflet", "Make a one-page leaflet about managing asthma", 0, 1],
  [5, "Reply", "Reply to a patient", "Draft a reply to the patient's message", 1, 1],
  [5, "Translate", "Translate advice", "Translate the advice into Spanish", 0, 1],
  [5, "Safety-net", "Add safety-netting", "Add safety-netting advice to this note", 1, 1],
  [5, "Summary", "Summarise for the patient", "Summarise today's plan for the patient", 1, 1],
  [5, "Consent", "Prepare consent notes", "Prepare consent information for a minor procedure", 0, 1],
  [5, "Complaint", "Draft a complaint response", "Draft a response to a patient complaint", 0, 1],
  [5, "Questions", "Prepare questions", "List questions to ask at this patient's next visit", 1, 1],
  [6, "Codes", "Suggest codes", "Suggest diagnosis codes for today's notes", 0, 1],
  [6, "Claims", "Check claims", "Find consultations from last week with no claim", 0, 1],
  [6, "Prior auth", "Prepare a prior authorization", "Prepare the prior authorization for this patient's medicine", 1, 1],
  [6, "Denials", "Work a denial", "Explain why this claim was denied and draft an appeal", 0, 1],
  [6, "Coding audit", "Audit coding", "Audit last month's coding for missed codes", 0, 1],
  [6, "Fees", "Check private fees", "List unpaid private invoices over 30 days", 0, 0],
  [7, "Forms", "Fill a form", "Fill this insurance form from the chart", 1, 1],
  [7, "Fit notes", "Draft a fit note", "Draft a fit note for this patient", 1, 1],
  [7, "Scans", "File scanned documents", "Read today's scanned documents and file them to the right patients", 0, 1],
  [7, "Reports", "Write a report", "Write a medical report for the insurer", 1, 1],
  [7, "Letters", "Draft a letter", "Draft a letter to the school about this patient's needs", 1, 1],
  [7, "Records request", "Handle a records request", "Prepare the records for this access request", 1, 0],
  [7, "Summaries", "Summarise new patient records", "Summarise the records of newly registered patients", 0, 1],
  [8, "Tasks", "Sort the task list", "Sort my task list by urgency", 0, 1],
  [8, "Huddle", "Prepare a huddle", "Prepare the morning huddle for the team", 0, 1],
  [8, "Rota", "Check the rota", "Check next week's rota for gaps", 0, 1],
  [8, "Delegate", "Delegate work", "Hand the overdue tasks to the right teammates", 0, 1],
  [8, "Minutes", "Write meeting minutes", "Write up the minutes from today's practice meeting", 0, 1],
  [8, "Checklist", "Make a checklist", "Make an opening checklist for reception", 0, 1],
  [8, "Incidents", "Log an incident", "Help me write up a significant event", 0, 1],
  [9, "Calls", "Summarise calls", "Summarise this morning's phone messages", 0, 1],
  [9, "Messages", "Triage messages", "Triage the patient messages that came in overnight", 0, 1],
  [9, "Call back", "Plan call-backs", "List the patients who asked for a call back today", 0, 1],
  [9, "SMS", "Send reminders", "(Needs messaging) Send appointment reminders for tomorrow", 0, 0],
  [9, "Voicemail", "Transcribe voicemail", "(Needs phones) Transcribe the voicemails", 0, 0],
  [9, "Templates", "Write message templates", "Write message templates for common requests", 0, 1],
  [10, "EHR", "Look something up in the EHR", "Find this patient's last appointment in the EHR", 1, 1],
  [10, "Portal", "Check a portal", "Check the lab portal for new results", 0, 1],
  [10, "Booking", "Check bookings", "Show tomorrow's bookings", 0, 1],
  [10, "Sync", "Check integrations", "Check which connected systems are not answering", 0, 1],
  [10, "Export", "Export a list", "Export this week's new registrations", 0, 0],
  [10, "Sign-ins", "Review website sign-ins", "List the website sign-ins Quorval uses", 0, 1],
  [11, "Protocols", "Find a protocol", "Find our protocol for chest pain calls", 0, 1],
  [11, "Guidance", "Summarise guidance", "Summarise the latest hypertension guidance", 0, 1],
  [11, "FAQ", "Answer a team question", "How do we handle repeat prescription requests?", 0, 1],
  [11, "Learn", "Learn from a document", "Read this policy and remember the key points", 0, 1],
  [11, "Onboarding", "Write an onboarding guide", "Write an onboarding guide for a new receptionist", 0, 1],
  [11, "Changes", "Spot changed guidance", "Tell me what changed in the new formulary", 0, 1],
  [12, "Overnight", "Run overnight checks", "(Background) Check overnight results and leave me a summary", 0, 0],
  [12, "Digest", "Write a daily digest", "Write a digest of what the team did today", 0, 1],
  [12, "Audit", "Show the audit trail", "Show what Quorval changed in records this week", 0, 1],
  [12, "Watch", "Watch a patient", "(Background) Watch this patient's results and tell me when they change", 1, 0],
  [12, "Loops", "Close open loops", "List open loops older than a week", 0, 1],
  [12, "Review", "Review delegated work", "Review the work my teammates finished today", 0, 1],
  [12, "Weekly", "Plan the week", "Plan the background work for next week", 0, 1],
];

export const catalogue: CatalogueTask[] = rows.map(([s, label, name, utterance, patient, ready], i) => ({
  number: i + 1,
  label,
  name,
  utterance,
  section: [...clinicalSections, ...adminSections][s],
  patient: patient === 1,
  ready: ready === 1,
}));

export function searchCatalogue(tasks: CatalogueTask[], query: string): CatalogueTask[] {
  const q = query.trim().toLowerCase();
  if (!q) return tasks;
  return tasks.filter((t) => [t.name, t.utterance, t.label, t.section].some((f) => f.toLowerCase().includes(q)));
}

export const homeCandidates = (tasks: CatalogueTask[]) => tasks.filter((t) => t.ready && !t.patient && !t.utterance.startsWith("("));
export const patientCandidates = (tasks: CatalogueTask[]) => tasks.filter((t) => t.ready && t.patient && t.number !== 1 && t.number !== 19);
