import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { errorText, progressPercent, progressText } from "./format";
import type { Tone } from "./texts";

// The shared widgets. Layout lives in base.css; the components keep to structure and behaviour.

export function Card(props: { title?: ReactNode; actions?: ReactNode; tone?: Tone; className?: string; children?: ReactNode }) {
  const { title, actions, tone, className, children } = props;
  return (
    <section className={["card", tone ? `tone-${tone}` : "", className ?? ""].filter(Boolean).join(" ")}>
      {(title !== undefined || actions !== undefined) && (
        <header className="card-header">
          <h2 className="card-title">{title}</h2>
          {actions !== undefined && <div className="card-actions">{actions}</div>}
        </header>
      )}
      <div className="card-body">{children}</div>
    </section>
  );
}

export function Badge(props: { tone?: Tone; children: ReactNode; title?: string }) {
  return (
    <span className={`badge tone-${props.tone ?? "idle"}`} title={props.title}>
      {props.children}
    </span>
  );
}

export function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}

export type ButtonKind = "primary" | "ghost" | "danger";

/** A click that returns a promise disables the button and shows a spinner until it settles. */
export function Button(props: {
  kind?: ButtonKind;
  disabled?: boolean;
  title?: string;
  type?: "button" | "submit";
  onClick?: () => unknown;
  children: ReactNode;
}) {
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const click = () => {
    if (busy || !props.onClick) return;
    const result = props.onClick();
    if (result && typeof (result as Promise<unknown>).then === "function") {
      setBusy(true);
      (result as Promise<unknown>).then(
        () => mounted.current && setBusy(false),
        () => mounted.current && setBusy(false),
      );
    }
  };
  return (
    <button
      type={props.type ?? "button"}
      className={`btn btn-${props.kind ?? "ghost"}`}
      disabled={props.disabled || busy}
      aria-busy={busy || undefined}
      title={props.title}
      onClick={click}
    >
      {busy && <Spinner />}
      {props.children}
    </button>
  );
}

export function ErrorBox(props: { error: unknown; onClose?: () => void }) {
  return (
    <div className="error-box" role="alert">
      <pre>{errorText(props.error)}</pre>
      {props.onClose && (
        <button type="button" className="btn btn-ghost" onClick={props.onClose}>
          关闭
        </button>
      )}
    </div>
  );
}

export interface RunState {
  running: boolean;
  runningText?: string;
  error?: unknown;
  note?: ReactNode;
}

/** A spinner while running; afterwards the error box or the note, each closable. */
export function RunStatus(props: { state: RunState; onClose?: () => void }) {
  const { state, onClose } = props;
  if (state.running) {
    return (
      <div className="run-status" role="status">
        <Spinner />
        <span>{state.runningText}</span>
      </div>
    );
  }
  if (state.error !== undefined && state.error !== null && state.error !== "") {
    return <ErrorBox error={state.error} onClose={onClose} />;
  }
  if (state.note) {
    return (
      <div className="note" role="status">
        <span>{state.note}</span>
        {onClose && (
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            关闭
          </button>
        )}
      </div>
    );
  }
  return null;
}

export function Notice(props: { kind?: "info" | "warn"; children: ReactNode }) {
  return <div className={`notice notice-${props.kind ?? "info"}`}>{props.children}</div>;
}

/** A modal dialog: Escape and a click outside close it. */
export function Dialog(props: { title: ReactNode; onClose: () => void; footer?: ReactNode; children?: ReactNode }) {
  const { onClose } = props;
  const titleId = useId();
  useEffect(() => {
    const key = (ev: KeyboardEvent) => {
      if (ev.key === "Escape") onClose();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose]);
  return (
    <div className="dialog-backdrop" onMouseDown={(ev) => ev.target === ev.currentTarget && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId} className="dialog-title">
          {props.title}
        </h2>
        <div className="dialog-body">{props.children}</div>
        {props.footer && <div className="dialog-footer">{props.footer}</div>}
      </div>
    </div>
  );
}

/** "取消" and the confirm button; confirming awaits the action, then closes. */
export function ConfirmDialog(props: {
  title: ReactNode;
  confirmText: string;
  danger?: boolean;
  /** Keeps the confirm button disabled, e.g. while a precondition is being checked. */
  disabled?: boolean;
  onConfirm: () => unknown;
  onClose: () => void;
  children?: ReactNode;
}) {
  const { onConfirm, onClose } = props;
  const confirm = async () => {
    try {
      await onConfirm();
    } finally {
      onClose();
    }
  };
  return (
    <Dialog
      title={props.title}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button kind={props.danger ? "danger" : "primary"} disabled={props.disabled} onClick={confirm}>
            {props.confirmText}
          </Button>
        </>
      }
    >
      {props.children}
    </Dialog>
  );
}

/** Short facts in one line, " · " between them; a line breaks only between two facts, never inside one. */
export function SummaryParts(props: { parts: readonly string[] }) {
  return (
    <>
      {props.parts.map((part, n) => (
        <span key={n} className="summary-part">
          {(n > 0 ? " · " : "") + part}
        </span>
      ))}
    </>
  );
}

export function Row(props: { label: ReactNode; children?: ReactNode }) {
  return (
    <div className="row">
      <span className="row-label">{props.label}</span>
      <span className="row-value">{props.children}</span>
    </div>
  );
}

export function ProgressBar(props: { done: number; total: number }) {
  const percent = progressPercent(props.done, props.total);
  return (
    <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <div className="progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

export function ProgressText(props: { label: string; done: number; total: number }) {
  return <span className="progress-text">{progressText(props.label, props.done, props.total)}</span>;
}

export function Switch(props: { checked: boolean; onChange: (on: boolean) => void; label?: ReactNode; disabled?: boolean }) {
  return (
    <label className={`switch${props.disabled ? " disabled" : ""}`}>
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(ev) => props.onChange(ev.target.checked)}
      />
      <span className="switch-track" aria-hidden="true" />
      {props.label !== undefined && <span className="switch-label">{props.label}</span>}
    </label>
  );
}

export function Segmented<T extends string>(props: {
  value: T;
  options: ReadonlyArray<{ value: T; label: ReactNode }>;
  onChange: (value: T) => void;
  disabled?: boolean;
}) {
  return (
    <div className="segmented" role="radiogroup">
      {props.options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === props.value}
          className={option.value === props.value ? "segment selected" : "segment"}
          disabled={props.disabled}
          onClick={() => option.value !== props.value && props.onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

const TIME_PRESETS = ["09:30", "18:00", "14:00", "20:00", "08:30", "12:00"];
const TIME_FORM = /^\d{2}:\d{2}$/;

/** The time the picker starts at: the first preset not chosen yet, else "18:00". */
export function nextTimePreset(chosen: readonly string[]): string {
  return TIME_PRESETS.find((t) => !chosen.includes(t)) ?? "18:00";
}

/** The list with `time` added, kept sorted; unchanged when present or not of the form HH:MM. */
export function addTime(chosen: readonly string[], time: string): string[] {
  if (!TIME_FORM.test(time) || chosen.includes(time)) return [...chosen];
  return [...chosen, time].sort();
}

export function TimeTags(props: { value: readonly string[]; onChange: (times: string[]) => void; disabled?: boolean }) {
  const { value, onChange, disabled } = props;
  const [picking, setPicking] = useState<string | null>(null);
  const confirm = () => {
    if (picking !== null) onChange(addTime(value, picking));
    setPicking(null);
  };
  return (
    <div className="time-tags">
      {value.map((time) => (
        <span key={time} className="time-tag">
          {time}
          <button
            type="button"
            aria-label={`删除 ${time}`}
            disabled={disabled}
            onClick={() => onChange(value.filter((t) => t !== time))}
          >
            ×
          </button>
        </span>
      ))}
      {picking === null ? (
        <button type="button" className="btn btn-ghost" disabled={disabled} onClick={() => setPicking(nextTimePreset(value))}>
          + 添加时间
        </button>
      ) : (
        <span className="time-picker">
          <input
            type="time"
            autoFocus
            value={picking}
            onChange={(ev) => setPicking(ev.target.value)}
            onKeyDown={(ev) => {
              if (ev.key === "Enter") {
                ev.preventDefault();
                confirm();
              } else if (ev.key === "Escape") {
                ev.preventDefault();
                ev.stopPropagation();
                setPicking(null);
              }
            }}
          />
          <button type="button" className="btn btn-primary" onClick={confirm}>
            确定
          </button>
          <button type="button" className="btn btn-ghost" onClick={() => setPicking(null)}>
            取消
          </button>
        </span>
      )}
    </div>
  );
}
