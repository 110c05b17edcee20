import { vi } from "vitest";

// A scripted stand-in for the program behind the page: every call is recorded and answered by the handler
// of its method (a value, a thrown error, or a promise the test settles); an unscripted call fails.

export interface Call {
  method: string;
  args: unknown[];
}

type Handler = (...args: unknown[]) => unknown;

export const bridge = {
  calls: [] as Call[],
  handlers: new Map<string, Handler>(),
  reset() {
    this.calls = [];
    this.handlers.clear();
  },
  on(method: string, handler: Handler) {
    this.handlers.set(method, handler);
  },
  of(method: string): Call[] {
    return this.calls.filter((c) => c.method === method);
  },
  invoke(method: string, args: unknown[]): Promise<unknown> {
    this.calls.push({ method, args });
    const handler = this.handlers.get(method);
    if (!handler) return Promise.reject(new Error(`unscripted ${method}`));
    try {
      return Promise.resolve(handler(...args));
    } catch (err) {
      return Promise.reject(err);
    }
  },
};

/** An answer that arrives after `ms` of the (fake) clock. */
export function after<T>(ms: number, value: T): Promise<T> {
  return new Promise((resolve) => setTimeout(() => resolve(value), ms));
}

export const runtimeMock = async (importOriginal: () => Promise<Record<string, unknown>>) => {
  const real = await importOriginal();
  const manager = new Proxy(
    {},
    { get: (_t, name: string) => (...args: unknown[]) => bridge.invoke(`Manager.${name}`, args) },
  );
  return {
    ...real,
    call: vi.fn((service: string, method: string, args: unknown[] = []) =>
      bridge.invoke(service === "ManagerService" ? `Manager.${method}` : method, args),
    ),
    callReply: (method: string, ...args: unknown[]) => bridge.invoke(method, args),
    managerTheme: () => bridge.invoke("Manager.Theme", []),
    managerSetTheme: (t: string) => bridge.invoke("Manager.SetTheme", [t]),
    Manager: manager,
    on: () => () => undefined,
  };
};
