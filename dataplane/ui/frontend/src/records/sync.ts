// Records of the data service's sync as the manager hands them to the pages.

/** The failure of a sync (a source status's `failure`). */
export interface SyncFailure {
  code?: string;
  stage?: string;
  rawError?: string;
  cause?: string;
  path?: string;
  retryable?: boolean;
  retryAt?: string | number | null;
}
