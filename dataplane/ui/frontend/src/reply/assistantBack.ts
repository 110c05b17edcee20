import { createContext, useContext, useEffect, useRef } from "react";

// A failure that said the assistant was gone is over once the assistant answers again: the page counts the
// fresh answers of the assistant's state it has had, and such a failure clears at the next one.

export const StateAnswers = createContext(0);

/** Calls `clear` at the first fresh state answer (counted by the page around it) after `goneFailure` became true. */
export function useClearWhenBack(goneFailure: boolean, clear: () => void): void {
  useClearAtAnswer(useContext(StateAnswers), goneFailure, clear);
}

/** The same with the count of answers given: for the page that counts them. */
export function useClearAtAnswer(answers: number, goneFailure: boolean, clear: () => void): void {
  const at = useRef<number | null>(null);
  if (!goneFailure) at.current = null;
  else if (at.current === null) at.current = answers;
  const clearRef = useRef(clear);
  clearRef.current = clear;
  useEffect(() => {
    if (goneFailure && at.current !== null && answers !== at.current) clearRef.current();
  }, [answers, goneFailure]);
}

/** Counts the fresh answers among the states a page is given: a new state object that carries a status. */
export function useStateAnswers(state: unknown): number {
  const seen = useRef<{ state: unknown; count: number }>({ state, count: 0 });
  if (state !== seen.current.state) {
    const status = (state as { status?: unknown } | null | undefined)?.status;
    seen.current = { state, count: seen.current.count + (status && typeof status === "object" ? 1 : 0) };
  }
  return seen.current.count;
}
