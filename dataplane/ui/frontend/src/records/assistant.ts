// Records of the assistant's configuration as the settings app hands them to the pages.

/** An external data source (the configuration's `externalMcps` entry). */
export interface ExternalSource {
  id: string;
  name: string;
  enabled: boolean;
  transport: string;
  url: string;
  authType: "none" | "bearer" | "header";
  authHeader?: string;
  authSecret?: string;
  allowedTools: string[];
  timeoutSeconds: number;
  maxRetries: number;
  maxCallsPerRun: number;
  maxResponseBytes: number;
}

/**
 * What the settings app's state answer says of the account: "in" or "out" when it carries the assistant's
 * status, undefined while it says nothing (no assistant running, no answer in time, an older assistant).
 */
export function accountSaid(state: unknown): "in" | "out" | undefined {
  const status = (state as { status?: unknown } | null | undefined)?.status;
  if (!status || typeof status !== "object") return undefined;
  const loggedIn = (status as { accountLoggedIn?: unknown }).accountLoggedIn;
  if (typeof loggedIn !== "boolean") return undefined;
  return loggedIn ? "in" : "out";
}
