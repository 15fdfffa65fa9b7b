// Bundles the stand-in and its test into plain Node scripts: run from quorval-desktop/ui, whose
// toolchain it uses, with the output folder given on the command line.
import { fileURLToPath } from "node:url";

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

export default {
  configFile: false,
  logLevel: "warn",
  // Bundled in as well, so the bundle runs from its own folder, away from the toolchain's packages.
  ssr: { noExternal: ["ws"] },
  build: {
    ssr: true,
    target: "node20",
    emptyOutDir: true,
    minify: false,
    sourcemap: false,
    rollupOptions: {
      input: { "quorval-stand-in": here("./src/main.ts"), "stand-in.test": here("./test/standIn.test.ts") },
      output: { format: "esm", entryFileNames: "[name].mjs" },
    },
  },
};
