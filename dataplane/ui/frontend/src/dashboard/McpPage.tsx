// "MCP服务": registers the read-only quornell-mcp in the agent products and cleans up older entries.
import { useCallback, useEffect, useState } from "react";
import { Manager } from "../runtime";
import { errorText } from "../ui/format";
import { Badge, Button, Card, ConfirmDialog, Notice } from "../ui/widgets";
import { RunLine } from "./common";
import { useRun, type Overview } from "./state";
import type { AgentProduct } from "./Setup";

interface LegacyRegistration {
  id: string;
  name: string;
  path?: string;
  command?: string;
  args?: string[];
}

interface RegistrationPlan {
  remove: boolean;
  command?: string;
  args?: string[];
  targets: AgentProduct[];
}

interface TargetResult {
  id: string;
  name: string;
  changed?: boolean;
  backup?: string;
  error?: string;
}

export function McpPage(props: { overview: Overview }) {
  const mcpFound = props.overview.mcpBinaryFound !== false;
  const [agents, setAgents] = useState<AgentProduct[]>([]);
  const [legacy, setLegacy] = useState<LegacyRegistration[]>([]);
  const [loadError, setLoadError] = useState("");
  const [selected, setSelected] = useState<string[]>([]);
  const [plan, setPlan] = useState<RegistrationPlan | null>(null);
  const [results, setResults] = useState<TargetResult[]>([]);
  const [cleanup, setCleanup] = useState(false);

  const load = useCallback(async () => {
    try {
      const a = ((await Manager.Agents()) as AgentProduct[] | null) ?? [];
      const l = ((await Manager.LegacyClients()) as LegacyRegistration[] | null) ?? [];
      setAgents(a);
      setLegacy(l);
      setLoadError("");
    } catch (err) {
      setLoadError(errorText(err));
    }
  }, []);
  const [run, runJob, clearRun] = useRun(load);
  useEffect(() => {
    void load();
  }, [load]);

  const busy = run.pending !== "";
  const toggle = (id: string) => setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  const makePlan = (remove: boolean) =>
    runJob(async () => {
      setResults([]);
      setPlan(((await Manager.PlanAgents(selected, remove)) as RegistrationPlan) ?? null);
    });

  return (
    <div className="page mcp-page">
      <h1>MCP服务</h1>
      <p className="muted">把 Quornell 的只读 MCP 注册到你的 Agent 客户端。只会定点合并 quornell 条目，原文件会备份，不修改工具权限、不读取 Provider 凭据。</p>
      {!mcpFound && <Notice kind="warn">找不到 quornell-mcp，无法注册；请与 quornell-sync 放在同一目录。</Notice>}
      <RunLine run={run} onClose={clearRun} />
      {loadError && !run.error && <p className="error-text">{loadError}</p>}
      {legacy.length > 0 && (
        <Card title="发现旧版注册（veskaro-assistant）" className="step-current">
          <p>以下客户端仍指向旧品牌的 MCP。它们会在旧目录删除或迁移后失效，建议清理后再注册新的 quornell。</p>
          {legacy.map((l) => (
            <div className="row" key={l.id}>
              <span className="row-label">{l.name}</span>
              <span className="row-value">
                {l.path} <code>{l.command}</code>
              </span>
            </div>
          ))}
          <Button kind="danger" onClick={() => setCleanup(true)}>
            清理旧注册…
          </Button>
        </Card>
      )}
      <Card title="已发现的客户端" actions={<Button onClick={() => runJob(load)}>刷新</Button>}>
        {agents.length === 0 ? (
          <p>未检测到支持的客户端（Claude Code、Claude 桌面版、Hermes、WorkBuddy、DeepSeek Harness）。也可手动注册 stdio MCP。</p>
        ) : (
          agents.map((a) => (
            <label className="agent-row" key={a.id}>
              <input type="checkbox" checked={selected.includes(a.id)} onChange={() => toggle(a.id)} />
              <span className="agent-name">{a.name}</span>{" "}
              {a.registered ? <Badge tone="ok">已注册</Badge> : a.unrecorded ? <Badge tone="warn">配置中残留</Badge> : <Badge>未注册</Badge>}
              {a.disabled && <Badge tone="warn">客户端内已禁用</Badge>}
              {a.unrecorded && !a.registered && (
                <p className="muted">该客户端配置里仍有 quornell 条目，但 Quornell 没有它的注册记录，客户端会继续拉起 MCP。勾选后点“撤销所选…”可清除。</p>
              )}
              {a.path && <div className="muted">{a.path}</div>}
              {a.hint && <div className="muted">{a.hint}</div>}
              {a.error && <div className="error-text">{a.error}</div>}
            </label>
          ))
        )}
      </Card>
      <div className="sticky-actions">
        <Button kind="primary" disabled={busy || selected.length === 0 || !mcpFound} onClick={() => makePlan(false)}>
          注册所选…
        </Button>
        <Button disabled={busy || selected.length === 0} onClick={() => makePlan(true)}>
          撤销所选…
        </Button>
        <Button onClick={() => runJob(() => Manager.OpenInTerminal("agents"))}>在终端中操作</Button>
      </div>
      {results.length > 0 && (
        <Card title="执行结果">
          {results.map((r) => (
            <div className="row" key={r.id}>
              <span className="row-label">{r.name}</span>
              <span className="row-value">
                {r.error ? <Badge tone="bad">未完成</Badge> : <Badge tone="ok">{r.changed ? "已修改" : "无需修改"}</Badge>}
                {r.backup && <span>{" 备份：" + r.backup}</span>}
                {r.error && <span className="error-text">{" " + r.error}</span>}
              </span>
            </div>
          ))}
          <Notice>配置已处理，连接与工具授权需在各客户端内自行确认。可以问它：“检查 Quornell MCP 状态，再列出最近的会话”。</Notice>
        </Card>
      )}
      {plan && (
        <ConfirmDialog
          title={plan.remove ? "确认撤销接入" : "确认注册 MCP"}
          confirmText={plan.remove ? "撤销" : "确认写入"}
          danger={plan.remove}
          onClose={() => setPlan(null)}
          onConfirm={() =>
            runJob(async () => {
              const ids = plan.targets.map((t) => t.id);
              setResults(((await Manager.ApplyAgents(ids, plan.remove)) as TargetResult[]) ?? []);
              setSelected([]);
            })
          }
        >
          <p>将修改以下配置文件中的 quornell 条目，其他内容保持不变，原文件自动备份：</p>
          <ul>
            {plan.targets.map((t) => (
              <li key={t.id}>
                {t.name} <span className="muted">{t.path}</span>
              </li>
            ))}
          </ul>
          <p>
            MCP 程序：<code>{plan.command}</code>
          </p>
          <p>
            参数：<code>{(plan.args ?? []).join(" ")}</code>
          </p>
          {!plan.remove && <p>写入前会先启动该 MCP 做一次本地检查（工具数与已导入消息数）。</p>}
          <p>不会授予工具权限、重启客户端或安装开机自启。</p>
        </ConfirmDialog>
      )}
      {cleanup && (
        <ConfirmDialog
          title="清理旧版注册"
          confirmText="清理"
          danger
          onClose={() => setCleanup(false)}
          onConfirm={() =>
            runJob(async () => {
              setResults(((await Manager.RemoveLegacyClients(legacy.map((l) => l.id))) as TargetResult[]) ?? []);
            })
          }
        >
          <p>将从下列配置中精确删除 veskaro-assistant 条目，其余内容不变，原文件自动备份；条目与记录不完全一致时不会删除：</p>
          <ul>
            {legacy.map((l) => (
              <li key={l.id}>
                {l.name} <span className="muted">{l.path}</span>
              </li>
            ))}
          </ul>
        </ConfirmDialog>
      )}
    </div>
  );
}
