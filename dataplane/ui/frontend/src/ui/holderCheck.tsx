import { errorText } from "./format";
import { Button } from "./widgets";

// Before a source is added the database must be free: running MCP servers of agent clients hold its lock.

export interface McpHolder {
  pid: number;
  client: string;
}

/** Process ids grouped by client, clients in the order first seen. */
export function groupHolders(holders: readonly McpHolder[]): Array<{ client: string; pids: number[] }> {
  const groups = new Map<string, number[]>();
  for (const holder of holders) {
    const pids = groups.get(holder.client);
    if (pids) pids.push(holder.pid);
    else groups.set(holder.client, [holder.pid]);
  }
  return [...groups].map(([client, pids]) => ({ client, pids }));
}

export function HolderCheck(props: {
  registered: readonly string[];
  checking: boolean;
  error?: unknown;
  holders: readonly McpHolder[] | null;
  onRecheck: () => unknown;
}) {
  const { registered, checking, error, holders } = props;
  let body;
  if (checking) body = <p>正在检测正在运行的 MCP 进程…</p>;
  else if (error !== undefined && error !== null && error !== "")
    body = <p className="error-text">{"无法检测运行中的 MCP 进程：" + errorText(error) + "。仍可继续，失败时按提示处理。"}</p>;
  else if (!holders || holders.length === 0) body = <p>未发现占用数据库的 MCP 进程，可以直接继续。</p>;
  else
    body = (
      <>
        <p>以下客户端正在运行 Quornell MCP，会占住数据库锁，需要先完全退出：</p>
        <ul className="holder-list">
          {groupHolders(holders).map(({ client, pids }) => (
            <li key={client}>{client + "（进程 " + pids.join("、") + "）"}</li>
          ))}
        </ul>
        <p>macOS 用 Cmd+Q 退出，不是只关窗口。退出后点“重新检测”，列表清空即可继续。</p>
      </>
    );
  return (
    <div className="holder-check">
      {registered.length > 0 && <p>{"已注册 Quornell 的客户端：" + registered.join("、") + "。"}</p>}
      {body}
      <Button onClick={props.onRecheck} disabled={checking}>
        重新检测
      </Button>
      <p className="muted">完成后启动服务，再重新打开 AI 客户端，MCP 会自动重新连接。</p>
    </div>
  );
}

export function isSchemaLockBusy(error: unknown): boolean {
  return errorText(error).includes("[schema_lock_busy]");
}

/** Shown when adding a source failed because the database was still held. */
export function SchemaLockBusyNotice(props: { onRetry: () => unknown }) {
  return (
    <div className="notice notice-warn" role="alert">
      <p>数据库仍被其他进程占用，来源没有增加（未改动任何数据）。</p>
      <ol>
        <li>点“重新增加来源”打开确认框，里面会列出仍在运行的客户端。</li>
        <li>完全退出列出的客户端，点“重新检测”直到列表清空。</li>
        <li>再点确认按钮增加来源，成功后启动服务并重新打开客户端。</li>
      </ol>
      <Button kind="primary" onClick={props.onRetry}>
        重新增加来源
      </Button>
    </div>
  );
}
