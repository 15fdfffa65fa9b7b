// Resolve hook: only dependency-cruiser's own import of @swc/core is sent to the TSX-aware copy;
// that copy imports the real package from here, so it is not redirected again.
const shim = new URL("./swc-tsx.mjs", import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  if (specifier === "@swc/core" && context.parentURL?.includes("/node_modules/dependency-cruiser/")) {
    return { url: shim, shortCircuit: true };
  }
  return nextResolve(specifier, context);
}
