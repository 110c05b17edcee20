// The outcome of the page's saves, shown beside the control that started each one.
import { createContext, useContext, useEffect, useRef } from "react";
import { Spinner } from "../ui/widgets";
import { ErrorDetail, type ExplainedError } from "../ui/errorDetail";

export interface SaveRun {
  pending: string;
  error?: ExplainedError;
  /** The error said the assistant was not there: it clears once the assistant answers again. */
  gone?: boolean;
  note: string;
  /** The control that started the run ("" for none: the outcome shows at the top of the page). */
  at: string;
}

export const IDLE_RUN: SaveRun = { pending: "", note: "", at: "" };

export const SaveRunContext = createContext<{ run: SaveRun; clear: () => void }>({ run: IDLE_RUN, clear: () => undefined });

/**
 * Forgets the finished outcome of the run started at `at`: a form opened afresh (another contact, the source
 * editor again) does not show the outcome of the one before it.
 */
export function useForgetOutcome(): (at: string) => void {
  const { run, clear } = useContext(SaveRunContext);
  return (at) => {
    if (run.at === at && run.pending === "") clear();
  };
}

/** The running text, the error or the note of the run started at `at`; brought into view when it appears. */
export function SaveOutcome(props: { at: string }) {
  const { run, clear } = useContext(SaveRunContext);
  const box = useRef<HTMLDivElement | null>(null);
  const mine = run.at === props.at;
  const shown = mine && (run.pending !== "" || run.error !== undefined || run.note !== "");
  useEffect(() => {
    if (shown) box.current?.scrollIntoView?.({ block: "nearest" });
  }, [shown, run]);
  if (!shown) return null;
  return (
    <div className="save-outcome" ref={box}>
      {run.pending !== "" ? (
        <div className="run-status" role="status">
          <Spinner />
          <span>{run.pending}</span>
        </div>
      ) : run.error ? (
        <div className="error-box" role="alert">
          <div>
            <ErrorDetail error={run.error} />
          </div>
          <button type="button" className="btn btn-ghost" onClick={clear}>关闭</button>
        </div>
      ) : (
        <div className="note" role="status">
          <span>{run.note}</span>
          <button type="button" className="btn btn-ghost" onClick={clear}>关闭</button>
        </div>
      )}
    </div>
  );
}
