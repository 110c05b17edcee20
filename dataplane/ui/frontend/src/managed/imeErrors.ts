import { errorText } from "../ui/format";

// User texts of the input method's settings failures; the setup guide shares them.

const IME_ERROR_TEXT: ReadonlyArray<readonly [string, string]> = [
  ["conflict", "设置或当前输入方案已变化。编辑值已保留，请刷新后核对，再明确保存。"],
  ["busy", "输入法正在保存或维护，请等待当前操作结束。"],
  ["unsupported_capability", "当前版本不支持此操作，请更新 Quornell；仍可使用文件配置。"],
  ["not_ready", "输入法尚未就绪。请在系统设置中启用并切换一次 Quornell 输入法。"],
  ["unsafe_path", "配置路径或文件权限异常，已停止操作。请检查本地配置。"],
  ["unsupported_config", "此文件包含图形编辑器不支持的配置，请使用文件配置。"],
  ["save_failed", "未确认保存，请刷新后检查保存值。"],
  ["deploy_failed", "部署未完成，请检查配置后重新应用。"],
  ["apply_mismatch", "实际加载值与保存值不一致，请检查文件配置后重新应用。"],
  ["wait_timeout", "等待安全应用时机超时。请结束当前组合或草稿操作后再应用。"],
  ["operation_unknown", "无法确认原操作，请重新读取保存值与实际值。"],
  ["prerequisite_failed", "当前检查尚未通过，请处理设置清单后再确认。"],
  ["progress_unavailable", "无法读取引导进度，原记录已保留。仍可使用各设置页。"],
  ["status_unknown", "无法确认当前状态，请刷新后再试。"],
  ["read_failed", "无法读取当前设置，请检查输入法是否运行后刷新。"],
];

/** The text of a code equal to the error text or named in it in square brackets. */
export function imeErrorText(error: unknown): string {
  const text = typeof error === "string" ? error : errorText(error);
  for (const [code, message] of IME_ERROR_TEXT) {
    if (text === code || text.includes(`[${code}]`)) return message;
  }
  return "操作结果无法确认。请重新读取状态后检查；不会自动重试写入。";
}
