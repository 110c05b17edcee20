// The little of Node that the unit tests use to read the page fixtures and the page sources (the project
// carries no Node types).
declare module "node:fs" {
  export function readFileSync(path: string, encoding: "utf8"): string;
  export function readdirSync(path: string): string[];
  export function statSync(path: string): { isDirectory(): boolean; isFile(): boolean };
}
declare module "node:path" {
  const path: {
    join(...parts: string[]): string;
    resolve(...parts: string[]): string;
    dirname(path: string): string;
    relative(from: string, to: string): string;
  };
  export default path;
}
interface ImportMeta {
  readonly dirname: string;
}
declare const process: { env: Record<string, string | undefined> };
