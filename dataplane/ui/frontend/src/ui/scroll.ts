/**
 * Scrolls the area that `el` scrolls in to its top: the nearest ancestor that scrolls (in the settings
 * window, its content area), else the document.
 */
export function scrollAreaToTop(el: Element | null): void {
  for (let p = el?.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && p.scrollHeight > p.clientHeight) {
      p.scrollTop = 0;
      return;
    }
  }
  const doc = document.scrollingElement ?? document.documentElement;
  doc.scrollTop = 0;
}
