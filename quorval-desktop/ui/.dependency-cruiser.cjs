// The web interface's floors, from the ground up. A floor imports only from floors below it:
//   platform/, api/, types/, assets/   talk to the desktop and the service
//   ui/                                primitives, format, labels, the dialog
//   state/                             state that several features read
//   the feature folders                each with one public entry (index.ts) for its neighbours
//   app/                               routes, frame, guards, palette; nothing imports it
//   main.tsx                           the page's entry, which starts app/
// app/ may name a feature's page file directly: its routes load each page as a script of its own
// on first use, which an import through the feature's index.ts would undo.
// `npm run lint:deps` checks these rules; it runs in the unit phase of scripts/test, and then
// tools/source-rules, which refuses a write around the write primitive and a store made outside
// the user-scoped factory (rules an import graph cannot state).
const { readdirSync } = require("node:fs");
const { join } = require("node:path");

const ground = ["platform", "api", "types", "assets"];
const floors = [...ground, "ui", "state", "app"];
const features = readdirSync(join(__dirname, "src"), { withFileTypes: true })
  .filter((entry) => entry.isDirectory() && !floors.includes(entry.name))
  .map((entry) => entry.name);
const anyFeature = `^src/(${features.join("|")})/`;
const folders = (names) => `^src/(${names.join("|")})/`;

// Imports of a feature's insides from another feature, each with its reason. Prefer lifting what
// two features share down a floor; an entry here is for a part that belongs to the one feature.
const insidesAllowed = [];

const publicEntry = "^src/[^/]+/index\\.tsx?$";

module.exports = {
  forbidden: [
    {
      name: "nothing-imports-app",
      comment: "app/ composes the features and sits on top; only the page's entry starts it.",
      severity: "error",
      from: { path: "^src/", pathNot: ["^src/app/", "^src/main\\.tsx$"] },
      to: { path: "^src/app/" },
    },
    {
      name: "ground-stays-ground",
      comment: "platform/ and api/ talk to the desktop and the service; they know no screen or state.",
      severity: "error",
      from: { path: folders(ground) },
      to: { path: "^src/", pathNot: folders(ground) },
    },
    {
      name: "ui-below-state-and-features",
      comment: "ui/ holds primitives any screen may use, so it imports only the ground floor.",
      severity: "error",
      from: { path: "^src/ui/" },
      to: { path: "^src/", pathNot: [folders(ground), "^src/ui/"] },
    },
    {
      name: "state-below-features",
      comment: "Shared state is read by features; it must not depend on one.",
      severity: "error",
      from: { path: "^src/state/" },
      to: { path: "^src/", pathNot: [folders(ground), "^src/ui/", "^src/state/"] },
    },
    ...features.map((feature) => ({
      name: `public-entry-only`,
      comment: `${feature}/ imports another feature only through its index.ts (or an allowed inside).`,
      severity: "error",
      from: { path: `^src/${feature}/` },
      to: {
        path: anyFeature,
        pathNot: [
          `^src/${feature}/`,
          publicEntry,
          ...insidesAllowed.filter((allowed) => allowed.from === feature).map((allowed) => allowed.to),
        ],
      },
    })),
    {
      name: "no-cycle",
      comment: "A module that reaches itself through its imports.",
      severity: "error",
      from: {},
      to: { circular: true },
    },
    {
      name: "no-folder-cycle",
      comment: "Two folders that import each other, however indirectly: one of them belongs lower.",
      severity: "error",
      scope: "folder",
      from: { path: "^src/" },
      to: { circular: true },
    },
    {
      name: "code-does-not-import-tests",
      severity: "error",
      from: { path: "^src/" },
      to: { path: "^tests/" },
    },
    {
      name: "test-helpers-stay-in-their-folder",
      comment: "Unit and end-to-end suites each keep their own helpers.",
      severity: "error",
      from: { path: "^tests/(unit|e2e)/" },
      to: { path: "^tests/", pathNot: "^tests/$1/" },
    },
    {
      name: "no-import-of-a-test",
      comment: "A test file is run, never imported; what two tests share is a helper.",
      severity: "error",
      from: {},
      to: { path: "\\.(test|e2e)\\.tsx?$" },
    },
    {
      name: "not-to-unresolvable",
      severity: "error",
      from: {},
      to: { couldNotResolve: true },
    },
  ],
  options: {
    // TypeScript 7 has no compiler interface for dependency-cruiser to use, so swc parses; the
    // register script in tools/dependency-rules turns on TSX for .tsx files.
    parser: "swc",
    doNotFollow: { path: "node_modules" },
    exclude: { path: "node_modules" },
    enhancedResolveOptions: { extensions: [".ts", ".tsx", ".js", ".d.ts"] },
  },
};
