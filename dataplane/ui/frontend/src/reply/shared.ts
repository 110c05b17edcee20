import type { AssistantConfig } from "./rules";

export interface AssistantFlags {
  agentSupported: boolean;
  defaultsSupported: boolean;
  crossStyleSupported: boolean;
}

/** Saves a patch of top-level sections through the page's run routine; resolves whether it succeeded. */
export type SaveFn = (patch: Partial<AssistantConfig>, note: string) => Promise<boolean>;
