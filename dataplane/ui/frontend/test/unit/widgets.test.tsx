import { act, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { addTime, Button, ConfirmDialog, Dialog, nextTimePreset, TimeTags } from "../../src/ui/widgets";
import { deferred } from "./deferred";
import { byText, click, key, mount, type Mounted } from "./render";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe("button", () => {
  it("is disabled with a spinner until an asynchronous click settles, even when it fails", async () => {
    const work = deferred<void>();
    const onClick = vi.fn(() => work.promise);
    mounted = await mount(<Button kind="primary" onClick={onClick}>保存</Button>);
    const button = byText(mounted.container, "保存");
    await click(button);
    await click(button);
    expect(onClick).toHaveBeenCalledOnce();
    expect(button.hasAttribute("disabled")).toBe(true);
    expect(button.querySelector(".spinner")).not.toBeNull();
    await act(async () => work.reject(new Error("x")));
    expect(button.hasAttribute("disabled")).toBe(false);
    expect(button.querySelector(".spinner")).toBeNull();
  });

  it("stays enabled for a plain click", async () => {
    const onClick = vi.fn();
    mounted = await mount(<Button onClick={onClick}>刷新</Button>);
    await click(byText(mounted.container, "刷新"));
    await click(byText(mounted.container, "刷新"));
    expect(onClick).toHaveBeenCalledTimes(2);
  });
});

describe("time tags", () => {
  it("presets the picker to the first free preset", () => {
    expect(nextTimePreset([])).toBe("09:30");
    expect(nextTimePreset(["09:30", "18:00"])).toBe("14:00");
    expect(nextTimePreset(["09:30", "18:00", "14:00", "20:00", "08:30", "12:00"])).toBe("18:00");
  });

  it("adds a well-formed time once and keeps the list sorted", () => {
    expect(addTime(["18:00"], "09:30")).toEqual(["09:30", "18:00"]);
    expect(addTime(["09:30"], "09:30")).toEqual(["09:30"]);
    expect(addTime(["09:30"], "9:30")).toEqual(["09:30"]);
    expect(addTime([], "")).toEqual([]);
  });

  function Harness(props: { initial: string[] }) {
    const [times, setTimes] = useState(props.initial);
    return <TimeTags value={times} onChange={setTimes} />;
  }
  const chips = (m: Mounted) => [...m.container.querySelectorAll(".time-tag")].map((el) => el.firstChild?.textContent);

  it("adds with 确定 or Enter, closes with 取消 or Escape, and removes with ×", async () => {
    mounted = await mount(<Harness initial={["18:00"]} />);
    const m = mounted;
    await click(byText(m.container, "+ 添加时间"));
    expect(m.container.querySelector<HTMLInputElement>("input[type=time]")!.value).toBe("09:30");
    await click(byText(m.container, "确定"));
    expect(chips(m)).toEqual(["09:30", "18:00"]);

    await click(byText(m.container, "+ 添加时间"));
    await key(m.container.querySelector("input[type=time]")!, "Enter");
    expect(chips(m)).toEqual(["09:30", "14:00", "18:00"]);

    await click(byText(m.container, "+ 添加时间"));
    await key(m.container.querySelector("input[type=time]")!, "Escape");
    expect(m.container.querySelector("input[type=time]")).toBeNull();
    await click(byText(m.container, "+ 添加时间"));
    await click(byText(m.container, "取消"));
    expect(chips(m)).toEqual(["09:30", "14:00", "18:00"]);

    await click(m.container.querySelector<HTMLElement>('[aria-label="删除 14:00"]')!);
    expect(chips(m)).toEqual(["09:30", "18:00"]);
  });
});

describe("dialogs", () => {
  it("close on Escape and on a click outside, not on a click inside", async () => {
    const onClose = vi.fn();
    mounted = await mount(<Dialog title="标题" onClose={onClose}>正文</Dialog>);
    const backdrop = mounted.container.querySelector<HTMLElement>(".dialog-backdrop")!;
    await act(async () => {
      mounted!.container.querySelector(".dialog-body")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => {
      backdrop.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    await key(window, "Escape");
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("confirming awaits the action and then closes", async () => {
    const work = deferred<void>();
    const onClose = vi.fn();
    mounted = await mount(
      <ConfirmDialog title="退出" confirmText="退出登录" danger onConfirm={() => work.promise} onClose={onClose} />,
    );
    const confirm = byText(mounted.container, "退出登录");
    expect(confirm.className).toContain("btn-danger");
    await click(confirm);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => work.resolve());
    expect(onClose).toHaveBeenCalledOnce();
  });
});
