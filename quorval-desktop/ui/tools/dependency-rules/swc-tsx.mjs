// @swc/core as dependency-cruiser uses it, with TSX parsing on for .tsx files (TypeScript's
// type-only imports stay in the tree, so they count as arrows like any other import).
import swc from "@swc/core";

const withTsx = (file, options) => ({ ...options, tsx: file.endsWith(".tsx") });

export default {
  ...swc,
  version: swc.version,
  parseFileSync: (file, options) => swc.parseFileSync(file, withTsx(file, options)),
};
