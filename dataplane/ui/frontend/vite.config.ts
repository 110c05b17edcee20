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
  },
  test: {
    environment: "jsdom",
    include: ["test/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
