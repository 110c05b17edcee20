// What the browser suites share: the folders, headless Chromium, page builds, and a page whose files come
// from a build folder while its calls go to whatever plays the program.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import react from "@vitejs/plugin-react";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const frontend = path.resolve(here, "../..");
export const artifacts =
  process.env.QUORNELL_FRONTEND_ARTIFACTS || path.resolve(frontend, "../../../build/frontend-screenshots");

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

/** Headless Chromium (Debian's, or QUORNELL_CHROMIUM); the artifacts folder is made first. */
export function launchBrowser() {
  mkdirSync(artifacts, { recursive: true });
  return chromium.launch({
    executablePath: process.env.QUORNELL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

/** Builds the page entry under `root` into `outDir` without the project's Vite config (test harness pages). */
export function buildPage(root, outDir) {
  return build({
    configFile: false,
    root,
    logLevel: "warn",
    plugins: [react()],
    define: { __DEVELOPER_EMAIL__: JSON.stringify("dev@example.invalid") },
    build: { outDir, emptyOutDir: true },
  });
}

/** Builds the settings pages with the project's own Vite config into `outDir`. */
export function buildSettingsPages(outDir) {
  return build({ configFile: path.join(frontend, "vite.config.ts"), root: frontend, logLevel: "warn", build: { outDir, emptyOutDir: true } });
}

/**
 * Serves the files of `root` on `origin`. `api(route, url)` answers every /api/ request; without it those
 * go on to the real origin. A missing file (and an /api/ request `api` leaves alone by returning false)
 * gets a 404 with `notFound` as its body.
 */
export async function serveFiles(page, { origin, root, api, notFound = { body: "" } }) {
  const missing = (route) => route.fulfill({ status: 404, ...notFound });
  await page.route(`${origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith("/api/")) {
      if (!api) return route.continue();
      const handled = await api(route, url);
      return handled === false ? missing(route) : undefined;
    }
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(root, rel);
    if (!file.startsWith(root + path.sep) || !existsSync(file)) return missing(route);
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] || "application/octet-stream", body: readFileSync(file) });
  });
}

// Every wait of these suites ends at its event. Beside other suites and a CPU hog on two cores (scripts/stress)
// one click can take a minute, so the bounds only catch a page that never gets there: ACTION_TIMEOUT for one
// wait or action, TEST_TIMEOUT for one test.
export const ACTION_TIMEOUT = 120_000;
export const TEST_TIMEOUT = { timeout: 600_000 };

/** A new context with ACTION_TIMEOUT as its waits' bound; `page` of it collects its uncaught errors in `errors`. */
export async function newPage(browser, { viewport, colorScheme, stored } = {}) {
  const context = await browser.newContext({ viewport, ...(colorScheme ? { colorScheme } : {}) });
  context.setDefaultTimeout(ACTION_TIMEOUT);
  if (stored !== undefined) await context.addInitScript((v) => localStorage.setItem("quornell.theme", v), stored);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err));
  return { context, page, errors };
}
