// The reply-assistant settings: which chats get drafts and how. Tabs in the managed window, one column of
// sections on the standalone dashboard.
import { useCallback, useEffect, useRef, useState, type ReactElement } from "react";
import "./dashboard/pages.css";
import { Assistant, assistantError, assistantFailure, assistantGone } from "./replyApi";
import { StateAnswers, useClearAtAnswer, useStateAnswers } from "./reply/assistantBack";
import { Button, Notice } from "./ui/widgets";
import AssistantStatusCard, { statePausedText, type AssistantStateRecord } from "./AssistantStatusCard";
import { IDLE_RUN, SaveOutcome, SaveRunContext, type SaveRun } from "./reply/saveOutcome";
import { DirectTab } from "./reply/Contacts";
import { GroupsTab } from "./reply/Groups";
import { GlobalTab, type UnsavedRegistry } from "./reply/Global";
import { ModelsAndSourcesTab, type AssistantConfig as ModelsConfig } from "./reply/ModelsSources";
import type { AssistantConfig } from "./reply/rules";
import type { AssistantFlags, SaveFn, SaveOrigin } from "./reply/shared";
import { StoredChanged, applyEdit, storedChangedText } from "./reply/storedEdit";
import { useReadOnReturn } from "./reply/readAgain";

export interface AssistantStatus {
  configUsable?: boolean;
  outboundEnabled?: boolean;
  agentSupported?: boolean;
  defaultsSupported?: boolean;
  crossStyleSupported?: boolean;
  dataplaneReady?: boolean;
  [key: string]: unknown;
}

export interface AssistantStateView {
  present?: boolean;
  compatible?: boolean;
  status?: AssistantStatus;
  [key: string]: unknown;
}

type Tab = "direct" | "groups" | "global" | "model";

const TABS: ReadonlyArray<{ id: Tab; label: string }> = [
  { id: "direct", label: "私聊规则" },
  { id: "groups", label: "群聊规则" },
  { id: "global", label: "全局与模板" },
  { id: "model", label: "模型与资料源" },
];

/** Where a tab's edits are, as the window's unsaved-edit question names them. */
function tabPlace(t: Tab, show: () => void): { name: string; show: () => void } {
  return { name: "回复助手 › " + TABS.find((x) => x.id === t)!.label, show };
}

/**
 * The page's unsaved-edit registry as each tab's editors use it, and the tabs whose editors hold unsaved
 * edits: such a tab stays drawn, hidden, while another tab is shown, so that the edits are there on return
 * (and still answer the window's unsaved-edit question).
 */
function useTabEdits(registry: UnsavedRegistry | undefined, show: (t: Tab) => void): { held: ReadonlySet<Tab>; registries: Record<Tab, UnsavedRegistry> } {
  const [held, setHeld] = useState<ReadonlySet<Tab>>(() => new Set());
  const keys = useRef(new Map<Tab, Set<string>>());
  const target = useRef(registry);
  target.current = registry;
  const shown = useRef(show);
  shown.current = show;
  const [registries] = useState(() => {
    const note = (t: Tab, key: string, on: boolean) => {
      const mine = keys.current.get(t) ?? new Set<string>();
      keys.current.set(t, mine);
      if (on) mine.add(key);
      else mine.delete(key);
      const has = mine.size > 0;
      setHeld((cur) => {
        if (cur.has(t) === has) return cur;
        const next = new Set(cur);
        if (has) next.add(t);
        else next.delete(t);
        return next;
      });
    };
    const of = (t: Tab): UnsavedRegistry => ({
      set: (page, key, discard) => {
        target.current?.set(page, key, discard, tabPlace(t, () => shown.current(t)));
        note(t, key, true);
      },
      remove: (page, key) => {
        target.current?.remove(page, key);
        note(t, key, false);
      },
    });
    return Object.fromEntries(TABS.map((t) => [t.id, of(t.id)])) as Record<Tab, UnsavedRegistry>;
  });
  return { held, registries };
}

export default function ReplyAssistant(props: {
  state: AssistantStateView | null;
  refresh?: () => unknown;
  tabs?: boolean;
  registry?: UnsavedRegistry;
}) {
  const { state, refresh, tabs } = props;
  const status = state?.status ?? {};
  const [config, setConfig] = useState<AssistantConfig | null>(null);
  const [readError, setReadError] = useState("");
  const [tab, setTab] = useState<Tab>("direct");
  const [detail, setDetail] = useState<Tab | null>(null);
  const [run, setRun] = useState<SaveRun>(IDLE_RUN);
  const answers = useStateAnswers(state);
  useClearAtAnswer(answers, run.gone === true, () => setRun((r) => (r.gone ? IDLE_RUN : r)));
  const firstRead = useRef(true);
  // The copy the controls on screen were drawn from: what a save's patch was built from.
  const held = useRef<AssistantConfig | null>(config);
  held.current = config;
  const top = useRef<HTMLDivElement | null>(null);
  const { held: holding, registries } = useTabEdits(props.registry, setTab);
  const usable = state?.compatible !== false && status.configUsable !== false;
  const paused = statePausedText(status as AssistantStateRecord["status"]);
  const flagsKey = [status.agentSupported, status.defaultsSupported, status.crossStyleSupported].join("|");

  useEffect(() => {
    if (!usable || config) return;
    let alive = true;
    Assistant.config().then(
      (c) => {
        if (!alive || !c) return;
        const cfg = c as AssistantConfig;
        setConfig(cfg);
        setReadError("");
        if (firstRead.current) {
          firstRead.current = false;
          const gen = cfg.generation as { providerId?: string } | undefined;
          const providers = (cfg as { providers?: unknown[] }).providers;
          if (tabs && (!gen?.providerId || !Array.isArray(providers) || providers.length === 0)) setTab("model");
        }
      },
      (err) => alive && setReadError(assistantError(err)),
    );
    return () => {
      alive = false;
    };
  }, [usable, flagsKey, config, tabs]);

  // Read again when the user comes back: the editors keep what was typed over it. A save that started
  // after the read has the newer answer, so the read's is dropped.
  const saveTurn = useRef(0);
  const readAgain = useCallback(() => {
    if (!held.current) return;
    const turn = saveTurn.current;
    Assistant.config().then(
      (c) => {
        if (c && typeof c === "object" && turn === saveTurn.current) setConfig(c as AssistantConfig);
      },
      () => undefined, // what is shown stays; the next return reads again
    );
  }, []);
  useReadOnReturn(top, readAgain);

  const runJob = useCallback(
    async (job: () => Promise<unknown>, note: string, origin?: SaveOrigin): Promise<boolean> => {
      const at = origin?.at ?? "";
      saveTurn.current++;
      setRun({ pending: "正在保存…", note: "", at });
      let ok = false;
      try {
        await job();
        ok = true;
        setRun({ pending: "", note, at });
      } catch (err) {
        if (err instanceof StoredChanged) {
          setRun({ pending: "", error: { text: storedChangedText(err.what, err.gone, origin?.retry, origin?.back) }, note: "", at });
        } else {
          const failure = assistantFailure(err, origin?.what ?? "");
          setRun({ pending: "", error: { ...failure, text: (origin?.failed ?? "") + failure.text }, gone: assistantGone(err), note: "", at });
        }
      }
      saveTurn.current++;
      try {
        await refresh?.();
      } catch {
        // The state is read again on the next round.
      }
      return ok;
    },
    [refresh],
  );
  const save: SaveFn = useCallback(
    (patch, note, origin) =>
      runJob(
        async () => {
          // Saved in another window or over the admin socket since this page read it: the edit goes onto
          // the configuration as it is stored now.
          const stored = (await Assistant.config()) as AssistantConfig | null;
          let edit = patch;
          if (stored && typeof stored === "object" && held.current) {
            try {
              edit = applyEdit(held.current, patch, stored, origin?.what ?? "");
            } catch (err) {
              setConfig(stored);
              throw err;
            }
          }
          const next = await Assistant.saveConfig(edit);
          if (next && typeof next === "object") setConfig(next as AssistantConfig);
        },
        note,
        origin,
      ),
    [runJob],
  );

  if (state?.compatible === false && !config) {
    return (
      <div className="page assistant-page">
        <h1>回复助手</h1>
        <p>已安装的回复助手与本界面不匹配，请更新到同一套安装包后再修改配置。</p>
      </div>
    );
  }

  const saving = run.pending !== "";
  const disabled = saving || !usable || !config;
  const flags: AssistantFlags = {
    agentSupported: !!status.agentSupported,
    defaultsSupported: !!status.defaultsSupported,
    crossStyleSupported: !!status.crossStyleSupported,
  };
  // The conversation lists come from the data service: read once more when it comes up.
  const dataUp = status.dataplaneReady === true;
  const outbound = typeof status.outboundEnabled === "boolean" ? status.outboundEnabled : !!config?.outboundEnabled;
  const clearRun = () => setRun(IDLE_RUN);
  const reg = (t: Tab) => (tabs ? registries[t] : props.registry);
  const cfg = config ?? {};
  const models = (
    <ModelsAndSourcesTab
      config={cfg as ModelsConfig}
      status={status}
      save={save as (patch: Partial<ModelsConfig>, note: string, origin?: SaveOrigin) => Promise<boolean>}
      disabled={disabled}
      standalone={!tabs}
      onAccountChange={refresh}
      registry={reg("model") as never}
      page="assistant"
    />
  );
  const sections: Record<Tab, ReactElement> = {
    direct: (
      <DirectTab config={cfg} flags={flags} save={save} disabled={disabled} dataUp={dataUp} registry={reg("direct")} onDetail={(open) => setDetail(open ? "direct" : null)} />
    ),
    groups: <GroupsTab config={cfg} save={save} disabled={disabled} dataUp={dataUp} registry={reg("groups")} onDetail={(open) => setDetail(open ? "groups" : null)} />,
    global: <GlobalTab config={cfg} outbound={outbound} save={save} run={runJob} disabled={disabled} registry={reg("global")} />,
    model: models,
  };

  return (
    <StateAnswers.Provider value={answers}>
    <SaveRunContext.Provider value={{ run, clear: clearRun }}>
    <div className="page assistant-page" ref={top}>
      {!detail && <h1>回复助手</h1>}
      {tabs && !detail && (
        <div className="tabs" role="tablist">
          {TABS.map((t) => (
            <Button
              key={t.id}
              kind={tab === t.id ? "primary" : "ghost"}
              onClick={() => {
                setTab(t.id);
                readAgain();
                top.current?.scrollIntoView?.({ block: "start" });
              }}
            >
              {t.label}
            </Button>
          ))}
        </div>
      )}
      {!tabs && !detail && (
        <AssistantStatusCard state={state as AssistantStateRecord | null} />
      )}
      {/* The managed window shows no status card here: the line that drafting waits stands on its own. */}
      {tabs && paused && (
        <Notice kind="warn">
          <span className="state-paused">{paused}</span>
        </Notice>
      )}
      <SaveOutcome at="" />
      {readError && <p className="error-text">{readError}</p>}
      {config &&
        (tabs ? (
          TABS.filter((t) => t.id === tab || holding.has(t.id)).map((t) => (
            <div key={t.id} className="tab-panel" hidden={t.id !== tab}>
              {sections[t.id]}
            </div>
          ))
        ) : (
          <>
            {!detail && models}
            {detail !== "groups" && sections.direct}
            {detail !== "direct" && sections.groups}
            {!detail && sections.global}
          </>
        ))}
    </div>
    </SaveRunContext.Provider>
    </StateAnswers.Provider>
  );
}
