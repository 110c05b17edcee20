// The page's road to the program: bound-service calls over POST /api/call and pushed events over one
// EventSource. The per-launch token arrives in the address fragment, is kept in memory only and is removed
// from the address bar at once.

export type ServiceName = "ManagerService" | "ReplyAssistantService";

/** A failed call: the message is the error's text as the program gave it. */
export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BridgeError";
  }
}

let token = "";

/** A call the program refused because the page's token is missing or no longer valid (a reloaded page). */
export class SessionLostError extends BridgeError {
  constructor(message: string) {
    super(message);
    this.name = "SessionLostError";
  }
}

// The session ends at the first refused token: the token lives in this page's memory only, so a reload
// (or a program that started anew) cannot get it back. Later calls fail at once with the same error.
let lost: SessionLostError | null = null;
const lostListeners = new Set<() => void>();

/** True once the program refused the page's token. */
export function sessionLost(): boolean {
  return lost !== null;
}

/** Calls `listener` when the session ends; returns its cancellation. */
export function onSessionLost(listener: () => void): () => void {
  lostListeners.add(listener);
  return () => {
    lostListeners.delete(listener);
  };
}

function loseSession(error: SessionLostError): void {
  if (lost) return;
  lost = error;
  for (const listener of [...lostListeners]) listener();
}

/** For tests: a fresh session. */
export function resetSession(): void {
  lost = null;
}

/** Reads the token from `#token=…` once and drops the fragment from the address. */
export function startRuntime(loc: Location = window.location, hist: History = window.history): void {
  const match = /(?:^#|&)token=([^&]*)/.exec(loc.hash);
  if (!match) return;
  token = decodeURIComponent(match[1]);
  hist.replaceState(hist.state, "", loc.pathname + loc.search);
}

/** For tests: the token a later call carries. */
export function setToken(value: string): void {
  token = value;
}

function answerError(body: unknown, status: number): BridgeError {
  if (body && typeof body === "object" && typeof (body as { error?: unknown }).error === "string") {
    return new BridgeError((body as { error: string }).error);
  }
  return new BridgeError(`settings bridge answered HTTP ${status}`);
}

/** Calls `method` of `service` with positional arguments; resolves with the result, rejects with its error. */
export async function call<T = unknown>(service: ServiceName, method: string, args: unknown[] = []): Promise<T> {
  if (lost) throw lost;
  let response: Response;
  try {
    response = await fetch("/api/call", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quornell-Token": token },
      body: JSON.stringify({ service, method, args }),
      cache: "no-store",
    });
  } catch (err) {
    throw new BridgeError(`settings bridge unreachable: ${err instanceof Error ? err.message : String(err)}`);
  }
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    throw new BridgeError(`settings bridge answered HTTP ${response.status}`);
  }
  if (response.ok && body && typeof body === "object" && (body as { ok?: unknown }).ok === true) {
    const result = (body as { result?: unknown }).result;
    return (result === undefined ? null : result) as T;
  }
  const error = answerError(body, response.status);
  if (response.status === 401) {
    const refused = new SessionLostError(error.message);
    loseSession(refused);
    throw refused;
  }
  throw error;
}

/** A reply-assistant method, called by its name. */
export function callReply<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  return call<T>("ReplyAssistantService", method, args);
}

/** `Theme` and `SetTheme` of the management service. */
export function managerTheme(): Promise<unknown> {
  return call("ManagerService", "Theme");
}
export function managerSetTheme(theme: string): Promise<unknown> {
  return call("ManagerService", "SetTheme", [theme]);
}

const managerMethods = [
  "Agents",
  "AppInfo",
  "ApplyAgents",
  "CancelModelInstall",
  "CancelWechatLogin",
  "ComposeDeveloperEmail",
  "Control",
  "DiscoverRoots",
  "FindPythons",
  "InitializeData",
  "InstallCommandLineTools",
  "InstallOCR",
  "LegacyClients",
  "LoginEnvironment",
  "Logs",
  "McpHolders",
  "ModelInstallState",
  "OpenInTerminal",
  "OpenPrivacySettings",
  "Overview",
  "PickDirectory",
  "PlanAgents",
  "PreparePython",
  "RemoveLegacyClients",
  "ResetDataRoot",
  "ServiceAction",
  "SetDataRoot",
  "SourceAction",
  "StartModelInstall",
  "StartWechatLogin",
  "WechatLoginState",
] as const;

export type ManagerMethod = (typeof managerMethods)[number];
type Stub = <T = unknown>(...args: unknown[]) => Promise<T>;

/** One stub per management-service method the pages use. */
export const Manager: Readonly<Record<ManagerMethod, Stub>> = Object.freeze(
  Object.fromEntries(
    managerMethods.map((name) => [name, (...args: unknown[]) => call("ManagerService", name, args)]),
  ) as Record<ManagerMethod, Stub>,
);

// Events: one EventSource for the page, opened at the first subscription.

export type EventName = "overview" | "wechat-login" | "model-install" | "service-error";
type Handler = (data: unknown) => void;

const handlers = new Map<string, Set<Handler>>();
let source: EventSource | null = null;

function dispatch(name: string, raw: string): void {
  const set = handlers.get(name);
  if (!set || set.size === 0) return;
  let data: unknown;
  try {
    data = JSON.parse(raw);
  } catch {
    return;
  }
  for (const handler of [...set]) {
    try {
      handler(data);
    } catch (err) {
      console.error(`handler of "${name}" failed`, err);
    }
  }
}

function ensureListening(name: string): void {
  if (!source) source = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
  if (handlers.has(name)) return;
  handlers.set(name, new Set());
  source.addEventListener(name, (ev) => dispatch(name, (ev as MessageEvent<string>).data));
}

/** Subscribes to a pushed event; the returned function cancels this subscription only. */
export function on(name: EventName, handler: Handler): () => void {
  ensureListening(name);
  const own = (data: unknown) => handler(data);
  handlers.get(name)!.add(own);
  return () => {
    handlers.get(name)?.delete(own);
  };
}

/** For tests: forget the event source and every subscription. */
export function resetEvents(): void {
  source?.close();
  source = null;
  handlers.clear();
}
