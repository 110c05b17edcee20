import { callReply } from "../runtime";

/** A settings method: a reply that carries an `error` text or `ok` false counts as that failure. */
export async function settingsCall<T = Record<string, unknown>>(method: string, ...args: unknown[]): Promise<T> {
  const reply = await callReply<unknown>(method, ...args);
  if (reply && typeof reply === "object") {
    const { error, ok } = reply as { error?: unknown; ok?: unknown };
    if (typeof error === "string" && error !== "") throw new Error(error);
    if (ok === false) throw new Error("read_failed");
  }
  return reply as T;
}

export function requestId(): string {
  return crypto.randomUUID();
}
