export interface Macro {
  id: string;
  trigger: string;
  content: string;
  category: string;
  region: "UK" | "GLOBAL";
  tags: string[];
}

export interface Abbreviation {
  id: string;
  abbreviation: string;
  expansion: string;
  category: "symptom" | "diagnosis" | "instruction" | "anatomy";
  region: "GLOBAL";
}

const uk = (word: string, category: string, tags: string[], content: string): Macro => ({
  id: `macro_${word}_uk`,
  trigger: "." + word,
  content,
  category,
  region: "UK",
  tags,
});

export const macroLibrary: readonly Macro[] = [
  uk(
    "hpi",
    "History",
    ["history", "presenting illness", "hpi"],
    [
      "History of Presenting Illness:",
      "{{PATIENT_NAME}}, a {{AGE}}-year-old {{GENDER}}, presents with a {{DURATION}} history of {{CHIEF_COMPLAINT}}.",
      "Onset: {{ONSET}}",
      "Character: {{CHARACTER}}",
      "Radiation: {{RADIATION}}",
      "Associated symptoms: {{ASSOCIATED_SYMPTOMS}}",
      "Timing: {{TIMING}}",
      "Exacerbating factors: {{EXACERBATING}}",
      "Relieving factors: {{RELIEVING}}",
      "Severity: {{SEVERITY}}/10",
    ].join("\n"),
  ),
  uk(
    "chest",
    "Examination",
    ["examination", "chest", "respiratory"],
    [
      "Respiratory Examination:",
      "Inspection: Chest symmetrical, no use of accessory muscles. Respiratory rate {{RR}}/min.",
      "Palpation: Trachea central, chest expansion equal bilaterally.",
      "Percussion: Resonant throughout.",
      "Auscultation: Vesicular breath sounds bilaterally, no added sounds.",
    ].join("\n"),
  ),
  uk(
    "cvs",
    "Examination",
    ["examination", "cardiovascular", "cvs", "heart"],
    [
      "Cardiovascular Examination:",
      "Inspection: No scars, no peripheral oedema.",
      "Palpation: Pulse {{PULSE}} bpm, regular. Apex beat not displaced.",
      "Auscultation: Heart sounds I + II, no murmurs.",
      "Blood pressure: {{BP}} mmHg.",
    ].join("\n"),
  ),
  uk(
    "abdo",
    "Examination",
    ["examination", "abdomen", "abdominal"],
    [
      "Abdominal Examination:",
      "Inspection: No distension, no scars.",
      "Palpation: Soft, non-tender, no organomegaly or masses.",
      "Percussion: No shifting dullness.",
      "Auscultation: Bowel sounds present.",
    ].join("\n"),
  ),
  uk(
    "neuro",
    "Examination",
    ["examination", "neurological", "neuro", "cns"],
    [
      "Neurological Examination:",
      "Cranial nerves: II–XII grossly intact.",
      "Motor: Normal tone and power 5/5 in all limbs.",
      "Sensory: Intact to light touch throughout.",
      "Reflexes: Symmetrical, plantars downgoing.",
      "Coordination: No dysmetria or dysdiadochokinesia.",
      "Gait: Normal.",
    ].join("\n"),
  ),
  uk(
    "plan",
    "Plan",
    ["plan", "assessment", "management"],
    [
      "Assessment and Plan:",
      "1. {{DIAGNOSIS_1}}",
      "   Investigations: {{INVESTIGATION_1}}",
      "   Treatment: {{TREATMENT_1}}",
      "2. {{DIAGNOSIS_2}}",
      "   Investigations: {{INVESTIGATION_2}}",
      "   Treatment: {{TREATMENT_2}}",
      "Follow-up: {{FOLLOW_UP}}",
    ].join("\n"),
  ),
  uk(
    "discharge",
    "Documentation",
    ["discharge", "summary", "documentation"],
    [
      "Discharge Summary:",
      "Date of admission: {{ADMISSION_DATE}}",
      "Date of discharge: {{TODAY}}",
      "Diagnosis: {{DIAGNOSIS}}",
      "{{PATIENT_NAME}} was admitted with {{PRESENTING_COMPLAINT}}.",
      "Hospital course: {{HOSPITAL_COURSE}}",
      "Discharge medications: {{MEDICATIONS}}",
      "Follow-up: {{FOLLOW_UP}}",
      "GP to arrange: {{GP_ACTIONS}}",
    ].join("\n"),
  ),
  { id: "macro_utility_today", trigger: ".today", content: "{{TODAY}}", category: "Utilities", region: "GLOBAL", tags: ["date", "utility"] },
  { id: "macro_utility_now", trigger: ".now", content: "{{NOW}}", category: "Utilities", region: "GLOBAL", tags: ["time", "utility"] },
];

const abbrev = (abbreviation: string, expansion: string, category: Abbreviation["category"]): Abbreviation => ({
  id: "abbrev_" + abbreviation.toLowerCase().replace(/[^a-z0-9]/g, ""),
  abbreviation,
  expansion,
  category,
  region: "GLOBAL",
});

export const abbreviationLibrary: readonly Abbreviation[] = [
  abbrev("SOB", "shortness of breath", "symptom"),
  abbrev("CP", "chest pain", "symptom"),
  abbrev("N&V", "nausea and vomiting", "symptom"),
  abbrev("AP", "abdominal pain", "symptom"),
  abbrev("LOC", "loss of consciousness", "symptom"),
  abbrev("HTN", "hypertension", "diagnosis"),
  abbrev("DM", "diabetes mellitus", "diagnosis"),
  abbrev("CAD", "coronary artery disease", "diagnosis"),
  abbrev("COPD", "chronic obstructive pulmonary disease", "diagnosis"),
  abbrev("CHF", "congestive heart failure", "diagnosis"),
  abbrev("BID", "twice daily", "instruction"),
  abbrev("TID", "three times daily", "instruction"),
  abbrev("QID", "four times daily", "instruction"),
  abbrev("PRN", "as needed", "instruction"),
  abbrev("HEENT", "head, eyes, ears, nose, and throat", "anatomy"),
  abbrev("CVS", "cardiovascular system", "anatomy"),
  abbrev("CNS", "central nervous system", "anatomy"),
];

/** The expansion works with the UK rows and the global ones. */
export const expansionRegion = "UK";
