import { callReply } from "../runtime";

/**
 * A settings method: a reply that carries an `error` text or `ok` false counts as that failure. Only some of
 * the methods' records have these keys, so each is read only where the reply carries it.
 */
export async function settingsCall<T = Record<string, unknown>>(method: string, ...args: unknown[]): Promise<T> {
  const reply = await callReply<unknown>(method, ...args);
  if (reply && typeof reply === "object") {
    const r = reply as { error?: unknown; ok?: unknown };
    const error = "error" in r ? r.error : undefined;
    if (typeof error === "string" && error !== "") throw new Error(error);
    if ("ok" in r && r.ok === false) throw new Error("read_failed");
  }
  return reply as T;
}

export function requestId(): string {
  return crypto.randomUUID();
}
