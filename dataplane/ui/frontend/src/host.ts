import { useSyncExternalStore } from "react";

// What the page knows of the program it runs in. Until `Host` answers the page takes the managed form.

export interface HostInfo {
  managed: boolean;
  product: string;
}

const initial: HostInfo = Object.freeze({ managed: true, product: "Quornell" });
let info: HostInfo = initial;
const listeners = new Set<() => void>();

export function hostInfo(): HostInfo {
  return info;
}

export function subscribeHost(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function setHost(next: HostInfo): void {
  if (next.managed === info.managed && next.product === info.product) return;
  info = Object.freeze({ ...next });
  for (const listener of [...listeners]) listener();
}

export function resetHost(): void {
  setHost(initial);
}

/** Takes `Host`'s answer when it names a product; anything else leaves the page as it is. */
export function acceptHostAnswer(answer: unknown): void {
  if (!answer || typeof answer !== "object") return;
  const { managed, product } = answer as { managed?: unknown; product?: unknown };
  if (typeof product !== "string" || product === "") return;
  setHost({ managed: managed === true, product });
}

export function useHost(): HostInfo {
  return useSyncExternalStore(subscribeHost, hostInfo, hostInfo);
}

export function restartHint(managed: boolean = info.managed): string {
  return managed ? "在「状态与维护」中重启后台组件" : "在总览中点击“重启”";
}
