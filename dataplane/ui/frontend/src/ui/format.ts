// Formatters shared by the pages. Times are shown in the machine's local time zone.

/** An error's message; a text as it is; otherwise its JSON form unless that says nothing. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    const json = JSON.stringify(error);
    if (json !== undefined && json !== "{}") return json;
  } catch {
    // Cyclic values fall through to their string form.
  }
  return String(error);
}

const pad = (n: number) => String(n).padStart(2, "0");

type TimeInput = string | number | Date | null | undefined;

function parse(input: TimeInput): Date | null {
  const date = input instanceof Date ? input : new Date(input as string | number);
  return Number.isNaN(date.getTime()) ? null : date;
}

const isEmpty = (input: TimeInput) => input === null || input === undefined || input === "";

/** "2026-03-07 09:05"; "—" when empty; the input unchanged when it is no time. */
export function formatDateTime(input: TimeInput): string {
  if (isEmpty(input)) return "—";
  const d = parse(input);
  if (!d) return String(input);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

const DAY = 86_400_000;

function dayNumber(d: Date): number {
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / DAY);
}

/** "今天 09:05:00（5 分钟前）", "昨天 …", "03月07日 …", "2025年03月07日 …"; "—" when empty. */
export function formatRelative(input: TimeInput, now: Date | number = Date.now()): string {
  if (isEmpty(input)) return "—";
  const d = parse(input);
  if (!d) return String(input);
  const reference = now instanceof Date ? now : new Date(now);
  const days = dayNumber(d) - dayNumber(reference);
  let day: string;
  if (days === 0) day = "今天";
  else if (days === -1) day = "昨天";
  else if (days === 1) day = "明天";
  else if (d.getFullYear() === reference.getFullYear()) day = `${pad(d.getMonth() + 1)}月${pad(d.getDate())}日`;
  else day = `${d.getFullYear()}年${pad(d.getMonth() + 1)}月${pad(d.getDate())}日`;
  let text = `${day} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;

  const delta = d.getTime() - reference.getTime();
  const away = Math.abs(delta);
  const side = delta > 0 ? "后" : "前";
  if (away < 60_000) text += delta > 0 ? "（马上）" : "（刚刚）";
  else if (away < 3_600_000) text += `（${Math.round(away / 60_000)} 分钟${side}）`;
  else if (away < DAY) text += `（${Math.round(away / 3_600_000)} 小时${side}）`;
  return text;
}

const grouped = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 0 });

export function progressPercent(done: number, total: number): number {
  if (!total) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

/** "正在同步 42%（4,200 / 10,000）". */
export function progressText(label: string, done: number, total: number): string {
  return `${label} ${progressPercent(done, total)}%（${grouped.format(done)} / ${grouped.format(total)}）`;
}
