import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  container: HTMLElement;
  root: Root;
  unmount(): void;
}

export async function mount(node: ReactNode): Promise<Mounted> {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  await act(async () => root.render(node));
  return {
    container,
    root,
    unmount() {
      act(() => root.unmount());
      container.remove();
    },
  };
}

export function byText(container: ParentNode, text: string, selector = "button"): HTMLElement {
  const found = [...container.querySelectorAll<HTMLElement>(selector)].find((el) => el.textContent?.includes(text));
  if (!found) throw new Error(`no ${selector} with ${JSON.stringify(text)}`);
  return found;
}

export async function click(el: HTMLElement): Promise<void> {
  await act(async () => el.click());
}

export async function key(target: EventTarget, k: string): Promise<void> {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
  });
}

/** Types `text` into an input or text area one key at a time, as a person does (each key one input event). */
export async function typeKeys(el: HTMLInputElement | HTMLTextAreaElement, text: string, { clear = true } = {}): Promise<void> {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const set = (v: string) => Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, v);
  await act(async () => {
    el.focus();
  });
  let value = clear ? "" : el.value;
  if (clear) {
    await act(async () => {
      set("");
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }
  for (const ch of text) {
    value += ch;
    await act(async () => {
      set(value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }
}

/** Moves the focus out of `el` (a blur, as a click elsewhere makes one). */
export async function leave(el: HTMLElement): Promise<void> {
  await act(async () => {
    el.blur();
  });
}

/** The form field (".field") whose text starts with `label`; fails the test when there is none. */
export function field(root: ParentNode, label: string): HTMLElement {
  const f = [...root.querySelectorAll<HTMLElement>(".field")].find((x) => x.textContent?.startsWith(label));
  if (!f) throw new Error(`no field ${label}`);
  return f;
}

/** The input of the form field whose text starts with `label`. */
export const input = (root: ParentNode, label: string) => field(root, label).querySelector<HTMLInputElement>("input")!;
