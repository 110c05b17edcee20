// The little of Node that the unit tests use to read the page fixtures (the project carries no Node types).
declare module "node:fs" {
  export function readFileSync(path: string, encoding: "utf8"): string;
}
declare module "node:path" {
  const path: { join(...parts: string[]): string };
  export default path;
}
declare const process: { env: Record<string, string | undefined> };
