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
