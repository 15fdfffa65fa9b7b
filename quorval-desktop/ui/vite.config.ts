import react from "@vitejs/plugin-react";
import { defineConfig, loadEnv } from "vite";

export default defineConfig(({ command, mode }) => {
  if (command === "build") {
    const env = loadEnv(mode, process.cwd(), "VITE_");
    // The program names its service at run time; only Google sign-in needs a setting of the build.
    if (!env.VITE_GOOGLE_CLIENT_ID) console.warn("quorval-ui: VITE_GOOGLE_CLIENT_ID is not set; the build's Google sign-in has no client");
  }
  return config;
});

const config = {
  plugins: [react()],
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    // The desktop embeds every file of the build and serves it by path: the screens are scripts of
    // their own, loaded on first use; the styles stay one sheet.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        // The page's one style sheet sits beside its script under the same stem.
        assetFileNames: (asset: { names?: string[] }) =>
          asset.names?.some((n: string) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    environment: "jsdom",
    setupFiles: ["tests/unit/setup.ts"],
    // A test's limit catches a hang, not a slow computer: on two busy cores loading a screen's modules
    // (each test file's imports are compiled on first use) or filling the audio buffer takes seconds
    // of processor time. What a test waits for has its own bounds (fake timers, vi.waitFor).
    testTimeout: 60000,
  },
};
