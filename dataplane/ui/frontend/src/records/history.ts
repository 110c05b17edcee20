// The generation history's records as the settings app hands them to the pages (its HistoryPage and
// HistoryHealth records); a key is optional where the record may leave it out.

export interface HistoryCandidate {
  id: string;
  text: string;
  createdAt?: string;
  expiresAt?: string;
  invalidReason?: string;
}

export interface HistoryAttempt {
  id: string;
  candidateId?: string;
  at?: string;
  state: string;
}

export interface HistoryRecord {
  id: string;
  order: number;
  revision: number;
  conversationId: string;
  conversationKind?: string;
  name: string;
  trigger?: string;
  triggerSource?: string;
  startedAt?: string;
  generatingAt?: string;
  finishedAt?: string;
  messageAt?: string;
  state: string;
  failureReason?: string;
  candidates?: HistoryCandidate[];
  attempts?: HistoryAttempt[];
}

export interface HistoryPage {
  records: HistoryRecord[];
  deleted?: string[];
  revision: number;
  highWater: number;
  nextBefore: number;
  nextSince: number;
  hasMore: boolean;
  reset?: boolean;
  incomplete?: boolean;
}

export interface HistoryHealth {
  state: string;
  gapGeneration?: number;
  acknowledgedGeneration?: number;
  reason?: string;
  lastFailureAt?: string;
  lastVerifiedAt?: string;
  [key: string]: unknown;
}
