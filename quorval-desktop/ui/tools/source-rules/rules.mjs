// Two rules the import floors cannot state, read from each file's syntax tree (swc parses, as it
// does for dependency-cruiser; TypeScript 7 has no compiler interface for a linter to use):
//
//   writes-through-the-primitive  A write to the service (the client's post, put, patch, delete,
//     upload and stream, or a function of a service module that makes one) is called only inside
//     the write primitive's callback: `runClinicalWrite(target, () => ...)`, the `run` of
//     `useClinicalWrite`, or the save of a `PendingEdit`. The client itself (src/api), the
//     primitive (src/ui/clinicalWrite.ts, src/ui/useClinicalWrite.ts) and the service modules
//     (files named `*Api.ts`, which wrap one request each) are where the calls are made.
//   stores-through-the-user-scope  A store that lasts longer than a screen (a zustand store, or an
//     empty Set or Map at the top of a module) is made only by the factory in src/ui/stores.ts,
//     which ends it with the user's scope.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import swc from "@swc/core";

const mutating = new Set(["post", "put", "patch", "delete", "upload", "stream"]);
const primitiveFiles = new Set(["src/ui/clinicalWrite.ts", "src/ui/useClinicalWrite.ts"]);
const factoryFile = "src/ui/stores.ts";
// Modules that wrap the service's requests for a feature: `*Api.ts`, and those that hand a screen
// or a controller its requests as dependencies (the screen's calls of them are what is checked).
const serviceModules = new Set([
  "src/agentSession/approvals.ts",
  "src/agentSession/computerRequests.ts",
]);
const isServiceModule = (file) => /Api\.ts$/.test(file) || file.startsWith("src/api/") || serviceModules.has(file);

// Writes that are not of a clinical record: the clinician's own account, this computer and the
// program's own settings. Each folder is named with its reason; a clinical screen is never here.
export const notClinical = [
  ["src/signIn/", "signing in and resetting a password"],
  ["src/device/", "this computer's registration and its work queue"],
  ["src/settings/", "the clinician's and the team's settings"],
  ["src/connectors/", "connections to other services"],
  ["src/skills/", "installing and editing skills"],
  ["src/chrome/", "the browser extension's link"],
  ["src/liveView/", "the live browser view's controls"],
  ["src/practiceLibrary/", "the practice library"],
  ["src/templates/", "templates and snippets"],
  ["src/routines/", "routines"],
  ["src/voice/", "the voice call's connection"],
  ["src/updates/", "the program's updates"],
  ["src/bots/Profile", "a teammate's profile: its name, memory, permissions, access, skills"],
  ["src/bots/NewTeammate.tsx", "making a teammate"],
  ["src/workflows/WorkflowEditor.tsx", "a workflow's definition"],
  ["src/workflows/WorkflowsPage.tsx", "making a workflow's definition"],
  ["src/state/sessionStore.ts", "signing out"],
  ["src/app/CommandPalette.tsx", "the palette's own actions"],
];
const exemptFromWrites = (file) => notClinical.some(([prefix]) => file.startsWith(prefix));

function parse(file, text) {
  // swc's offsets run on across files: a leading ";" makes the module start at the text's first
  // character, so an offset less the module's start (and the ";") is an offset in the text.
  return swc.parseSync(";" + text, { syntax: "typescript", tsx: file.endsWith(".tsx"), comments: false });
}

function walk(node, visit, parents = []) {
  if (!node || typeof node !== "object") return;
  if (Array.isArray(node)) {
    for (const child of node) walk(child, visit, parents);
    return;
  }
  if (typeof node.type === "string" && visit(node, parents) === false) return;
  const next = typeof node.type === "string" ? [...parents, node] : parents;
  for (const key of Object.keys(node)) {
    if (key === "span" || key === "ctxt") continue;
    const child = node[key];
    if (child && typeof child === "object") walk(child, visit, next);
  }
}

const isFunction = (n) => n && ["ArrowFunctionExpression", "FunctionExpression"].includes(n.type);
const propName = (member) =>
  member.property?.type === "Identifier" ? member.property.value : member.property?.type === "Computed" ? member.property.expression?.value : undefined;

function lineOf(text, offset, base) {
  let line = 1;
  const end = Math.min(text.length, offset - base - 1);
  for (let i = 0; i < end; i++) if (text.charCodeAt(i) === 10) line++;
  return line;
}

/** The names a file imports from the service client and from service modules. */
function importsOf(ast) {
  const client = new Set();
  const modules = new Map(); // local name -> { from, imported } (imported "*" for a namespace)
  for (const item of ast.body) {
    if (item.type !== "ImportDeclaration" || item.typeOnly) continue;
    const from = item.source.value;
    for (const s of item.specifiers) {
      if (s.isTypeOnly) continue;
      const imported = s.type === "ImportSpecifier" ? (s.imported?.value ?? s.local.value) : s.type === "ImportNamespaceSpecifier" ? "*" : "default";
      if (/(^|\/)api\/client$/.test(from) && imported === "api") client.add(s.local.value);
      modules.set(s.local.value, { from, imported });
    }
  }
  return { client, modules };
}

/** Whether `call` calls the client's mutating method through one of `clientNames`. */
function isClientWrite(call, clientNames) {
  const c = call.callee;
  return c?.type === "MemberExpression" && c.object?.type === "Identifier" && clientNames.has(c.object.value) && mutating.has(propName(c));
}

/** The names of a service module's exports that make a write (directly, or through another of its functions). */
function writeExports(ast) {
  const { client } = importsOf(ast);
  const bodies = new Map();
  const exported = new Set();
  const note = (name, node, isExported) => {
    bodies.set(name, node);
    if (isExported) exported.add(name);
  };
  for (const item of ast.body) {
    const isExported = item.type === "ExportDeclaration";
    const decl = isExported ? item.declaration : item;
    if (decl?.type === "FunctionDeclaration") note(decl.identifier.value, decl, isExported);
    if (decl?.type === "VariableDeclaration")
      for (const d of decl.declarations) {
        if (d.id.type !== "Identifier" || !d.init) continue;
        note(d.id.value, d.init, isExported);
        // An object of requests (`export const patientsApi = { upload: ... }`): each member counts.
        let init = d.init;
        while (init?.type === "TsAsExpression" || init?.type === "TsSatisfiesExpression") init = init.expression;
        if (init?.type === "ObjectExpression")
          for (const p of init.properties) {
            const key = p.key?.value;
            if (typeof key === "string") note(`${d.id.value}.${key}`, p, isExported);
          }
      }
  }
  const writes = new Set();
  let grew = true;
  while (grew) {
    grew = false;
    for (const [name, body] of bodies) {
      if (writes.has(name)) continue;
      let found = false;
      walk(body, (n) => {
        if (n.type !== "CallExpression") return;
        if (isClientWrite(n, client)) found = true;
        if (n.callee?.type === "Identifier" && writes.has(n.callee.value)) found = true;
        const c = n.callee;
        if (c?.type === "MemberExpression" && c.object?.type === "Identifier" && writes.has(`${c.object.value}.${propName(c)}`)) found = true;
      });
      if (found) {
        writes.add(name);
        grew = true;
      }
    }
  }
  // A hook (`useSaveBot`) hands back a mutation rather than writing when called; its own write is
  // made inside its module.
  return new Set([...writes].filter((w) => exported.has(w) && !/^use[A-Z]/.test(w)));
}

/** Names bound to the primitive's hook result: `const w = useClinicalWrite(...)` or `const { run } = ...`. */
function primitiveBindings(ast) {
  const objects = new Set();
  const runs = new Set(["runClinicalWrite"]);
  walk(ast, (n) => {
    if (n.type !== "VariableDeclarator" || n.init?.type !== "CallExpression") return;
    const callee = n.init.callee;
    if (callee?.type !== "Identifier" || callee.value !== "useClinicalWrite") return;
    if (n.id.type === "Identifier") objects.add(n.id.value);
    if (n.id.type === "ObjectPattern")
      for (const p of n.id.properties) {
        const key = p.key?.value ?? p.key?.id?.value;
        if (key === "run") runs.add(p.value?.type === "Identifier" ? p.value.value : key);
      }
  });
  return { objects, runs };
}

/** Whether `call` hands its function arguments to the write primitive. */
function isPrimitiveCall(call, bindings) {
  const c = call.callee;
  if (call.type === "NewExpression") return c?.type === "Identifier" && c.value === "PendingEdit";
  if (c?.type === "Identifier") return bindings.runs.has(c.value) || c.value === "clinicalWrite" || c.value === "underWrite" || c.value === "usePendingEdit";
  if (c?.type === "MemberExpression" && propName(c) === "run") {
    let o = c.object;
    while (o?.type === "MemberExpression") o = o.object;
    return o?.type === "Identifier" && bindings.objects.has(o.value);
  }
  return false;
}

function resolveModule(fromFile, spec) {
  if (!spec.startsWith(".")) return null;
  const parts = fromFile.split("/").slice(0, -1);
  for (const p of spec.split("/")) {
    if (p === "..") parts.pop();
    else if (p !== ".") parts.push(p);
  }
  return parts.join("/");
}

function checkWrites(file, text, ast, serviceWrites, problems) {
  if (primitiveFiles.has(file) || isServiceModule(file) || exemptFromWrites(file)) return;
  const { client, modules } = importsOf(ast);
  const bindings = primitiveBindings(ast);
  const writeNames = new Set();
  const writeNamespaces = new Map();
  for (const [local, { from, imported }] of modules) {
    const target = resolveModule(file, from);
    const names = target && (serviceWrites.get(target + ".ts") ?? serviceWrites.get(target + ".tsx") ?? serviceWrites.get(target + "/index.ts"));
    if (!names) continue;
    if (imported === "*") writeNamespaces.set(local, names);
    else if (names.has(imported)) writeNames.add(local);
    // An object of requests: its members that write.
    const members = new Set([...names].filter((n) => n.startsWith(imported + ".")).map((n) => n.slice(imported.length + 1)));
    if (members.size) writeNamespaces.set(local, members);
  }
  const base = ast.span.start;
  const inside = new Set();
  walk(ast, (n, parents) => {
    if ((n.type === "CallExpression" || n.type === "NewExpression") && isPrimitiveCall(n, bindings))
      for (const a of n.arguments ?? []) if (isFunction(a.expression)) inside.add(a.expression);
    if (n.type !== "CallExpression") return;
    const c = n.callee;
    const viaClient = isClientWrite(n, client);
    const viaModule =
      (c?.type === "Identifier" && writeNames.has(c.value)) ||
      (c?.type === "MemberExpression" && c.object?.type === "Identifier" && writeNamespaces.get(c.object.value)?.has(propName(c)));
    if (!viaClient && !viaModule) return;
    if (parents.some((p) => inside.has(p))) return;
    const what = viaClient ? `api.${propName(c)}` : c.type === "Identifier" ? c.value : `${c.object.value}.${propName(c)}`;
    problems.push({
      rule: "writes-through-the-primitive",
      file,
      line: lineOf(text, n.span.start, base),
      message: `${what}(…) writes to the service outside the write primitive: make it inside runClinicalWrite or useClinicalWrite's run.`,
    });
  });
}

function checkStores(file, text, ast, problems) {
  // The factory; and the service client on the ground floor, which imports nothing above it and
  // whose state (reachability, the response a token went with) is of the connection, not a user.
  if (file === factoryFile || file.startsWith("src/api/")) return;
  const base = ast.span.start;
  for (const item of ast.body) {
    if (item.type === "ImportDeclaration" && /^zustand(\/vanilla)?$/.test(item.source.value)) {
      for (const s of item.specifiers)
        if (s.type === "ImportSpecifier" && ["create", "createStore"].includes(s.imported?.value ?? s.local.value))
          problems.push({
            rule: "stores-through-the-user-scope",
            file,
            line: lineOf(text, item.span.start, base),
            message: `a zustand store is made outside ${factoryFile}: make it with userStore() or pageStore() there, so the user's scope ends it.`,
          });
    }
    const decl = item.type === "ExportDeclaration" ? item.declaration : item;
    if (decl?.type !== "VariableDeclaration") continue;
    for (const d of decl.declarations) {
      const init = d.init;
      if (init?.type === "NewExpression" && init.callee?.type === "Identifier" && ["Set", "Map"].includes(init.callee.value) && !(init.arguments?.length))
        problems.push({
          rule: "stores-through-the-user-scope",
          file,
          line: lineOf(text, d.span.start, base),
          message: `an empty ${init.callee.value} at the top of a module outlives the user: make it with userSet()/userMap() (or pageSet()/pageMap() for what holds nothing of a user) from ${factoryFile}.`,
        });
    }
  }
}

function sourceFiles(root, dir) {
  const out = [];
  for (const name of readdirSync(join(root, dir))) {
    const path = join(dir, name);
    if (statSync(join(root, path)).isDirectory()) out.push(...sourceFiles(root, path));
    else if (/\.tsx?$/.test(name) && !name.endsWith(".d.ts")) out.push(path.split(sep).join("/"));
  }
  return out;
}

/** Checks every .ts/.tsx file under `root`/src; returns the problems found. */
export function checkSources(root) {
  const files = sourceFiles(root, "src");
  const parsed = files.map((file) => {
    const text = readFileSync(join(root, file), "utf8");
    return { file, text, ast: parse(file, text) };
  });
  const serviceWrites = new Map();
  for (const { file, ast } of parsed) if (isServiceModule(file) && !file.startsWith("src/api/")) serviceWrites.set(file, writeExports(ast));
  // A feature's index.ts passes its service module's writes on under the same names.
  let grew = true;
  while (grew) {
    grew = false;
    for (const { file, ast } of parsed) {
      const names = new Set(serviceWrites.get(file) ?? []);
      const before = names.size;
      for (const item of ast.body) {
        if (!["ExportNamedDeclaration", "ExportAllDeclaration"].includes(item.type) || !item.source || item.typeOnly) continue;
        const target = resolveModule(file, item.source.value);
        const from = target && (serviceWrites.get(target + ".ts") ?? serviceWrites.get(target + ".tsx") ?? serviceWrites.get(target + "/index.ts"));
        if (!from) continue;
        if (item.type === "ExportAllDeclaration") for (const n of from) names.add(n);
        else
          for (const s of item.specifiers ?? []) {
            const orig = s.orig?.value;
            const as = s.exported?.value ?? orig;
            for (const n of from) {
              if (n === orig) names.add(as);
              else if (n.startsWith(orig + ".")) names.add(as + n.slice(orig.length));
            }
          }
      }
      if (names.size > before) {
        serviceWrites.set(file, names);
        grew = true;
      }
    }
  }
  const problems = [];
  for (const { file, text, ast } of parsed) {
    checkWrites(file, text, ast, serviceWrites, problems);
    checkStores(file, text, ast, problems);
  }
  return problems;
}

export const relativeTo = (root, path) => relative(root, path);
