// The global tab: the outbound switch, the four numbers and the background context switches.
import { useState } from "react";
import { Assistant } from "../replyApi";
import { Button, Card, ConfirmDialog, Switch } from "../ui/widgets";
import { NUMBER_SETTINGS, parseSetting, type AssistantConfig, type NumberSetting } from "./rules";
import type { SaveFn, SaveOrigin } from "./shared";
import { SaveOutcome } from "./saveOutcome";
import { elsewhereText, useTypedEdit } from "./storedEdit";
import { useUnsavedEntry } from "./fields";

import type { UnsavedRegistry } from "./shared";
export type { UnsavedRegistry };

const UNSAVED_KEY = "assistant-global-numbers";
const OUTBOUND: SaveOrigin = { at: "global-outbound", what: "允许联网生成草稿" };

export function GlobalTab(props: {
  config: AssistantConfig;
  outbound: boolean;
  save: SaveFn;
  run: (job: () => Promise<unknown>, note: string, origin?: SaveOrigin) => Promise<boolean>;
  disabled: boolean;
  registry?: UnsavedRegistry;
  page?: string;
}) {
  const { config, save, disabled, registry } = props;
  const { form: inputs, set: setInputs, dirty: changed, discard, changedElsewhere, seen } = useTypedEdit<Record<string, string>>(
    Object.fromEntries(NUMBER_SETTINGS.map((s) => [s.id, String(s.read(config) ?? s.absent)])),
  );
  // A number typed over a value another window has changed since: its first save says so and saves nothing.
  const [told, setTold] = useState<{ id: string; text: string } | null>(null);
  const saveNumber = (s: NumberSetting, value: number) => {
    const other = changedElsewhere.find((c) => c.path[0] === s.id);
    if (other) {
      setTold({ id: s.id, text: elsewhereText(other.now) + "。仍要保存为 " + value + "，请再点「保存」。" });
      seen([[s.id]]);
      return;
    }
    setTold(null);
    void save(s.patch(config, value), s.note(value), { at: "global-" + s.id, what: s.label });
  };
  const [askOutbound, setAskOutbound] = useState(false);
  const page = props.page ?? "assistant";
  useUnsavedEntry(registry, page, UNSAVED_KEY, changed, discard);

  const ctx = config.context ?? {};
  return (
    <Card title="全局回复策略与草稿显示">
      <Switch
        checked={props.outbound}
        disabled={disabled}
        label="允许联网生成草稿（总开关）"
        onChange={(on) => {
          if (on) setAskOutbound(true);
          else void props.run(() => Assistant.setOutbound(false), "外发已关闭。", OUTBOUND);
        }}
      />
      <p className="muted">开启后才会将聊天上下文发给模型服务以生成回复草稿；关闭时不会产生任何外发请求。</p>
      <SaveOutcome at={OUTBOUND.at} />
      {NUMBER_SETTINGS.map((s) => {
        const text = inputs[s.id];
        const value = parseSetting(text, s);
        const differs = text !== String(s.read(config) ?? s.absent);
        return (
          <div className="field number-setting" key={s.id}>
            <label>
              {s.label}
              <input
                inputMode="numeric"
                value={text}
                disabled={disabled}
                onChange={(e) => {
                  setInputs({ ...inputs, [s.id]: e.target.value });
                  if (told?.id === s.id) setTold(null);
                }}
              />
            </label>
            <Button disabled={disabled || !differs || value === null} onClick={() => value !== null && saveNumber(s, value)}>
              保存
            </Button>
            {differs && value === null && <span className="error-text">{s.error}</span>}
            {told?.id === s.id && <span className="field-note" role="status">{told.text}</span>}
            <SaveOutcome at={"global-" + s.id} />
          </div>
        );
      })}
      {typeof ctx.asyncPrewarm === "boolean" && (
        <>
          <Switch
            checked={ctx.asyncPrewarm}
            disabled={disabled}
            label="本地上下文预热缓存"
            onChange={(on) => save({ context: { ...ctx, asyncPrewarm: on } }, on ? "已打开本地上下文预热缓存。" : "已关闭本地上下文预热缓存。", { at: "global-prewarm", what: "本地上下文预热缓存", retry: "请重新切换开关" })}
          />
          <SaveOutcome at="global-prewarm" />
          <p className="muted">本机私有缓存（保留 7 天，零模型费用），缩短新消息出稿等待。</p>
        </>
      )}
      {ctx.asyncSummary && typeof ctx.asyncSummary === "object" && (
        <>
          <Switch
            checked={!!ctx.asyncSummary.enabled}
            disabled={disabled}
            label="后台滚动对话摘要"
            onChange={(on) =>
              save({ context: { ...ctx, asyncSummary: { ...ctx.asyncSummary, enabled: on } } }, on ? "已打开后台滚动对话摘要。" : "已关闭后台滚动对话摘要。", { at: "global-summary", what: "后台滚动对话摘要", retry: "请重新切换开关" })
            }
          />
          <SaveOutcome at="global-summary" />
          <p className="muted">会话空闲时自动压缩历史背景，可能会产生额外模型消耗。</p>
        </>
      )}
      {askOutbound && (
        <ConfirmDialog title="开启草稿生成" confirmText="确认开启" onClose={() => setAskOutbound(false)} onConfirm={() => props.run(() => Assistant.setOutbound(true), "外发已打开。", OUTBOUND)}>
          <p>开启后，已启用会话收到新消息时，会把消息与相关聊天上下文发给已配置的模型服务，用于生成回复草稿。</p>
          <p>智能回复档位缺信息时会检索更多历史（可能跨会话）并发给同一服务。</p>
          {ctx.crossStyle && <p>已开启跨私聊语气参考：本会话历史不足时会带上其他私聊的正文片段（不含昵称与会话名）。</p>}
          <p>草稿只放进输入框，发送始终由你手动操作；外发详情可在「生成记录」或「状态与维护」查看。</p>
        </ConfirmDialog>
      )}
    </Card>
  );
}
