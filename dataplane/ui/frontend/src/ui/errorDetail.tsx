import type { ReactNode } from "react";
import { errorText } from "./format";

// A failure as a person reads it: the sentence that says what happened and what to do, with the program's
// own raw text kept behind a "技术详情" disclosure instead of in its place.

/** The user text and, when it says something the text does not, the raw detail of a failure. */
export interface ExplainedError {
  text: string;
  detail?: string;
}

/** Pairs a user text with the raw text of the error it explains (no detail when they are the same). */
export function explained(text: string, error: unknown): ExplainedError {
  const raw = rawDetail(errorText(error));
  return raw && raw !== text ? { text, detail: raw } : { text };
}

/** A program's raw error text as the detail shows it: without the square brackets the bridge puts around a
 * refusal of the data service. */
function rawDetail(raw: string): string {
  const text = raw.trim();
  const inner = /^\[([^[\]]*)\]$/.exec(text);
  return inner ? inner[1].trim() : text;
}

export function isExplainedError(value: unknown): value is ExplainedError {
  return typeof value === "object" && value !== null && typeof (value as ExplainedError).text === "string"
    && !(value instanceof Error);
}

/** The user text, then the raw detail in a closed disclosure. */
export function ErrorDetail(props: { error: ExplainedError; children?: ReactNode }) {
  const { text, detail } = props.error;
  return (
    <>
      <span className="error-text">{text}</span>
      {props.children}
      {detail && (
        <details className="error-detail">
          <summary>技术详情</summary>
          <pre>{detail}</pre>
        </details>
      )}
    </>
  );
}

/** A message line that is either a plain text or a failure with its detail. */
export function MessageText(props: { message: string | ExplainedError }) {
  const m = props.message;
  return typeof m === "string" ? <>{m}</> : <ErrorDetail error={m} />;
}
