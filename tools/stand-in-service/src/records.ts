// The records a device sends, checked as strictly as the service checks them: every field present
// with its type, no field the record does not have, and for the WebSocket's text form the keys in
// their declared order. A check returns null, or one sentence naming the first fault.

type Rule =
  | "text"
  | "u32"
  | "u64"
  | "bool"
  | "texts"
  | "any"
  | "text|null"
  | { record: Shape }
  | { list: Shape }
  | { oneOf: readonly string[] }
  | { optional: Rule };

/** Keys in declared order with their rules. */
export type Shape = readonly (readonly [string, Rule])[];

export const taskKinds = ["operator", "screen_read", "document_ocr"] as const;
export const phases = ["claimed", "dispatched", "writing"] as const;
export const capabilityNames = ["browser.extension", "document.ocr", "desktop.screen_read", "desktop.operator"] as const;

const recovering: Shape = [
  ["task_id", "text"],
  ["phase", { oneOf: phases }],
];
const helloState: Shape = [
  ["paused", "bool"],
  ["running", "texts"],
  ["recovering", { list: recovering }],
];
const helloFields: Shape = [
  ["protocol", "u32"],
  ["app_version", "text"],
  ["platform", { oneOf: ["windows", "linux", "macos"] }],
  ["capabilities", "texts"],
  ["state", { record: helloState }],
];

export const gatewayHello: Shape = [["type", { oneOf: ["hello"] }], ["token", "text"], ...helloFields];
export const pollHello: Shape = helloFields;

export const clientFrames: Record<string, Shape> = {
  hb: [
    ["type", "text"],
    ["running", "u64"],
    ["queue", "u64"],
    ["paused", "bool"],
  ],
  capabilities: [
    ["type", "text"],
    ["capabilities", "texts"],
  ],
  attach_result: [
    ["type", "text"],
    ["session_id", "text"],
    ["run_id", "text|null"],
    ["ok", "bool"],
    ["reason", { optional: "text" }],
  ],
  event: [
    ["type", "text"],
    ["name", { oneOf: ["stop_all"] }],
    ["source", { oneOf: ["desktop", "tray", "chrome"] }],
  ],
};

export const pollRequest: Shape = [
  ["frames", { list: [] }],
  ["hello", { optional: { record: pollHello } }],
  ["protocol", "u32"],
  ["wait_s", "u64"],
];

export const claimBody: Shape = [["kinds", "texts"]];
export const heartbeatBody: Shape = [["lease_token", "text"]];
export const reportBodies: Record<string, Shape> = {
  complete: [
    ["lease_token", "text"],
    ["result", "any"],
  ],
  fail: [
    [
      "error",
      {
        record: [
          ["code", "text"],
          ["message", "text"],
        ],
      },
    ],
    ["lease_token", "text"],
    ["outcome", { oneOf: ["failed", "uncertain"] }],
  ],
  yield: [
    ["lease_token", "text"],
    ["reason", "text"],
  ],
};

export const registrationBody: Shape = [
  ["name", "text"],
  ["platform", { oneOf: ["macos", "windows", "linux"] }],
  ["app_version", "text"],
];

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function checkRule(value: unknown, rule: Rule, at: string, ordered: Order): string | null {
  if (typeof rule === "object" && "optional" in rule) {
    return value === undefined || value === null ? null : checkRule(value, rule.optional, at, ordered);
  }
  if (value === undefined) return `${at} is missing`;
  switch (rule) {
    case "text":
      return typeof value === "string" ? null : `${at} is not a text`;
    case "text|null":
      return value === null || typeof value === "string" ? null : `${at} is neither a text nor null`;
    case "bool":
      return typeof value === "boolean" ? null : `${at} is not true or false`;
    case "u32":
    case "u64": {
      const max = rule === "u32" ? 4294967295 : Number.MAX_SAFE_INTEGER;
      return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= max
        ? null
        : `${at} is not an unsigned integer`;
    }
    case "texts":
      return Array.isArray(value) && value.every((v) => typeof v === "string") ? null : `${at} is not a list of texts`;
    case "any":
      return null;
  }
  if ("oneOf" in rule) {
    return typeof value === "string" && rule.oneOf.includes(value) ? null : `${at} is not one of ${rule.oneOf.join(", ")}`;
  }
  if ("list" in rule) {
    if (!Array.isArray(value)) return `${at} is not a list`;
    if (rule.list.length === 0) return null;
    for (let i = 0; i < value.length; i++) {
      const fault = checkShape(value[i], rule.list, `${at}[${i}]`, ordered);
      if (fault) return fault;
    }
    return null;
  }
  return checkShape(value, rule.record, at, ordered);
}

/**
 * How the keys of every object must stand: in the declared order (the compact text form of the
 * WebSocket), sorted (the value form of the device's request bodies), or in any order (the page).
 */
export type Order = "declared" | "sorted" | "any";

/** Checks `value` against `shape`, with its keys in `ordered` order. */
export function checkShape(value: unknown, shape: Shape, at = "the record", ordered: Order = "sorted"): string | null {
  if (!isObject(value)) return `${at} is not an object`;
  const known = new Set(shape.map(([k]) => k));
  const keys = Object.keys(value);
  const extra = keys.find((k) => !known.has(k));
  if (extra !== undefined) return `${at} has the unknown field "${extra}"`;
  for (const [key, rule] of shape) {
    const fault = checkRule(value[key], rule, `${at}.${key}`, ordered);
    if (fault) return fault;
  }
  if (ordered === "any") return null;
  const expected = ordered === "declared" ? shape.map(([k]) => k).filter((k) => k in value) : [...keys].sort();
  if (keys.join("\u0000") !== expected.join("\u0000")) {
    return ordered === "declared" ? `${at} has its fields out of their declared order` : `${at} does not have its fields in sorted order`;
  }
  return null;
}

/**
 * Reads a JSON text and refuses what JSON.parse would let through silently: a key given twice in
 * one object. Returns the value or a sentence.
 */
export function parseStrict(text: string): { value: unknown } | { fault: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { fault: "the body is not JSON" };
  }
  if (hasDuplicateKey(text)) return { fault: "an object names a field twice" };
  return { value };
}

// A scan over the text's objects, tracking the keys of each open object; strings are skipped whole.
function hasDuplicateKey(text: string): boolean {
  const stack: (Set<string> | null)[] = [];
  let expectKey = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      const raw = text.slice(i, j + 1);
      i = j;
      const top = stack.at(-1);
      if (expectKey && top) {
        const key = JSON.parse(raw) as string;
        if (top.has(key)) return true;
        top.add(key);
        expectKey = false;
      }
    } else if (c === "{") {
      stack.push(new Set());
      expectKey = true;
    } else if (c === "[") {
      stack.push(null);
    } else if (c === "}" || c === "]") {
      stack.pop();
    } else if (c === ",") {
      expectKey = stack.at(-1) instanceof Set;
    }
  }
  return false;
}
