// "设置": appearance, the managed data root and the about card; the managed window shows single sections.
import { useEffect, useState } from "react";
import { Manager } from "../runtime";
import { restartHint, useHost } from "../host";
import { themeStore, useTheme, type Theme } from "../theme";
import { readBuildInfo, type BuildInfo } from "../ui/versionBox";
import { Button, Card, ConfirmDialog, Notice, Row } from "../ui/widgets";
import { RunLine } from "./common";
import { uncomparedService, useRun, versionComparison, type Overview } from "./state";

const THEMES: ReadonlyArray<{ value: Theme; label: string }> = [
  { value: "system", label: "跟随系统" },
  { value: "light", label: "浅色" },
  { value: "dark", label: "深色" },
];

export function SettingsPage(props: { overview: Overview; refresh: () => unknown; section?: "data" | "about" }) {
  const { overview: ov, refresh, section } = props;
  const { managed } = useHost();
  const theme = useTheme();
  const [saving, setSaving] = useState(false);
  const [saveFailed, setSaveFailed] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const [info, setInfo] = useState<BuildInfo | null>(null);
  const [run, runJob, clearRun] = useRun(refresh);
  useEffect(() => {
    let alive = true;
    void readBuildInfo().then((i) => alive && setInfo(i));
    return () => {
      alive = false;
    };
  }, []);

  const choose = async (value: Theme) => {
    setSaving(true);
    try {
      await themeStore.update(value);
      setSaveFailed(false);
    } catch {
      setSaveFailed(true);
    } finally {
      setSaving(false);
    }
  };
  const busy = run.pending !== "";
  const comparison = versionComparison(info, ov);
  const version = info?.version;
  const d = ov.daemon;

  return (
    <div className="page settings-page">
      <RunLine run={run} onClose={clearRun} />
      {!section && (
        <>
          <h1>设置</h1>
          <Card title="外观">
            <label>
              主题{" "}
              <select value={theme} disabled={saving} onChange={(e) => choose(e.target.value as Theme)}>
                {THEMES.map((t) => (
                  <option key={t.value} value={t.value}>
                    {t.label}
                  </option>
                ))}
              </select>
            </label>
            <p className="muted">选择跟随系统深浅外观，或指定深色、浅色主题。</p>
            {saveFailed && (
              <Notice kind="warn">
                本次外观已切换，但未能保存偏好，重新打开后可能恢复原设置。 <Button onClick={() => choose(theme)}>重试保存</Button>
              </Notice>
            )}
          </Card>
        </>
      )}
      {section !== "about" && (
        <Card title="数据目录">
          <Row label="当前">{ov.root}</Row>
          <p className="muted">这里只切换本管理界面所管理的目录，不会迁移或复制任何数据。旧品牌数据根不会被读取或迁移。</p>
          <Button
            disabled={busy}
            onClick={async () => {
              const chosen = await Manager.PickDirectory("选择 Quornell 数据目录").catch(() => null);
              if (typeof chosen === "string" && chosen) setPending(chosen);
            }}
          >
            更改…
          </Button>
          <Button disabled={busy} onClick={() => runJob(() => Manager.ResetDataRoot(), { note: "已恢复默认数据目录。" })}>
            恢复默认
          </Button>
        </Card>
      )}
      {section !== "data" && (
        <Card title="关于 Quornell">
          <Row label="版本">{!version ? "无法读取" : version === "dev" ? "开发版（未打包）" : "v" + version.split("+")[0]}</Row>
          <Row label="运行方式">
            {managed
              ? "关闭窗口后后台组件继续运行；可随时从输入法菜单重新打开设置，或在「状态与维护」中重启组件。"
              : "关闭本界面不会停止后台服务；服务由你在此或命令行启停，不会安装开机自启。"}
          </Row>
          {managed ? (
            <Row label="发送方式">Quornell 只准备回复草稿，检查后始终由你手动发送。</Row>
          ) : (
            <Row label="聊天搜索">本界面只做配置管理；搜索与浏览聊天记录请通过已注册的 Agent 客户端使用 MCP。</Row>
          )}
          {info && (
            <details open={comparison === "different" || comparison === "unknown"}>
              <summary>版本与服务状态</summary>
              <Row label="发布日期">{info.buildDate ?? "—"}</Row>
              <Row label="后台服务">
                {comparison === "same"
                  ? "与本包一致"
                  : comparison === "different"
                    ? "版本不同（服务为 " + (d?.version ?? "") + "，" + (d?.buildDate ?? "") + "）。请" + restartHint(managed) + "以使用本包版本。"
                    : comparison === "unknown"
                      ? "正在运行的是不报告版本的旧版本。请" + restartHint(managed) + "以使用本包版本。"
                      : uncomparedService(version, ov.service?.running === true)}
              </Row>
            </details>
          )}
        </Card>
      )}
      {pending && (
        <ConfirmDialog
          title="切换数据目录"
          confirmText="切换"
          onClose={() => setPending(null)}
          onConfirm={() => runJob(() => Manager.SetDataRoot(pending), { note: "已切换数据目录。" })}
        >
          <p>本界面将改为管理：</p>
          <p>
            <code>{pending}</code>
          </p>
          <p>不会创建或修改该目录中的数据。若尚未初始化，请在微信与聊天记录页显式初始化。</p>
        </ConfirmDialog>
      )}
    </div>
  );
}
