import { Component, type ErrorInfo, type ReactNode } from "react";
import { ErrorDetail, explained } from "./errorDetail";

// A page that fails while it draws takes only itself down: the window's sidebar and the other pages stay,
// and the failed page says so with a way to open it again.

interface Props {
  /** The page's name in the failure text ("回复助手"). */
  name: string;
  /** A failed page draws anew when this changes (the window's current page). */
  resetKey?: unknown;
  children?: ReactNode;
}

interface State {
  error: unknown;
  failed: boolean;
}

export class PageBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`the page "${this.props.name}" failed to draw`, error, info.componentStack);
  }

  componentDidUpdate(prev: Props): void {
    if (this.state.failed && prev.resetKey !== this.props.resetKey) this.setState({ error: null, failed: false });
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const error = explained(`「${this.props.name}」页面出现错误，暂时无法显示。其他页面不受影响；可以重新打开本页，或从左侧切换到其他页面。`, this.state.error);
    return (
      <div className="page page-failed" role="alert">
        <div className="error-box">
          <ErrorDetail error={error} />
          <button type="button" className="btn btn-primary" onClick={() => this.setState({ error: null, failed: false })}>
            重新打开本页
          </button>
        </div>
      </div>
    );
  }
}
