// When the reply page reads the configuration again: the user comes back to it (the window regains focus or
// becomes visible, or the page is shown again after another page of the window), and on each tab switch,
// so that what another window or a program over the admin socket saved meanwhile is in sight.
import { useEffect, useRef, type RefObject } from "react";

/** Calls `read` whenever the user comes back to the element `root` (not when it is first drawn). */
export function useReadOnReturn(root: RefObject<HTMLElement | null>, read: () => void) {
  const latest = useRef(read);
  latest.current = read;
  useEffect(() => {
    const again = () => latest.current();
    const onVisible = () => document.visibilityState === "visible" && again();
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", onVisible);
    // A page the window keeps while another is shown has no box: drawn again, it is shown again.
    let shown = true;
    const watch =
      typeof ResizeObserver === "function" && root.current
        ? new ResizeObserver(([entry]) => {
            const now = entry.contentRect.width > 0 || entry.contentRect.height > 0;
            if (now && !shown) again();
            shown = now;
          })
        : null;
    if (watch && root.current) watch.observe(root.current);
    return () => {
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", onVisible);
      watch?.disconnect();
    };
  }, [root]);
}
