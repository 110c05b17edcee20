import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// QUORNELL_FRONTEND_OUT lets the build put the pages into the build folder; by default they land in dist/.
const outDir = process.env.QUORNELL_FRONTEND_OUT || "dist";
const feedbackAddress = process.env.QUORNELL_FEEDBACK_ADDRESS || "feedback@quornell.app";

export default defineConfig({
  base: "/",
  plugins: [react()],
  define: {
    __DEVELOPER_EMAIL__: JSON.stringify(feedbackAddress),
  },
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    // The page library and the shell's runtime are chunks of their own, preloaded by index.html; the page
    // modules load on demand.
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: "react", test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
            { name: "runtime", test: /src[\\/]runtime\.ts$/ },
          ],
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["test/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The tests are small; two workers keep them light on a shared machine.
    maxWorkers: 2,
    // Most tests run on fake timers, so what they check does not depend on how fast the machine is; a loaded
    // machine still takes real seconds to turn their many promise rounds, and a test cut off by the runner
    // keeps running under the next one.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
