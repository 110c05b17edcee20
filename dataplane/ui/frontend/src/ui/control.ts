// Control requests of the data service as the dashboard pages build them.

export interface SourceRef {
  sourceId: string;
  storeId?: string;
  status?: { revision?: number } | null;
}

export type ControlRequest = Record<string, unknown> & { command: string };

/**
 * The command and the given fields; for a source whose store is known also the source, the store, the
 * revision the page saw and a fresh request id, so the service can refuse a request made on stale state.
 */
export function controlRequest(
  command: string,
  fields: Record<string, unknown> = {},
  source?: SourceRef | null,
  newId: () => string = () => crypto.randomUUID(),
): ControlRequest {
  const request: ControlRequest = { ...fields, command };
  if (source?.storeId) {
    request.sourceId = source.sourceId;
    request.storeId = source.storeId;
    request.expectedRevision = source.status?.revision;
    request.requestId = newId();
  }
  return request;
}
