import { Component, type ErrorInfo, type ReactNode } from "react";
import { platform } from "../platform/platform";

interface State {
  error: Error | null;
  info: ErrorInfo | null;
}

declare global {
  interface Window {
    __lastError?: { error: unknown; info: ErrorInfo };
  }
}

export class RenderErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, info: null };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    this.setState({ info });
    window.__lastError = { error, info };
    try {
      platform().log(
        "error",
        `Quorval: unhandled render error — ${error?.name}: ${error?.message}\n${error?.stack ?? ""}\n${info.componentStack ?? ""}`,
      );
    } catch {
      // logging must not fail the fallback panel
    }
  }

  render() {
    const { error, info } = this.state;
    if (!error) return this.props.children;
    const details = [error.message, error.stack ?? "", info?.componentStack ?? ""].join("\n");
    return (
      <div className="render-error" role="alert">
        <h1 className="display">Something in Quorval stopped rendering.</h1>
        <p>Your work is not lost — nothing was cancelled by this. Go back and carry on, or reload if the screen stays empty.</p>
        <pre className="error-details">
          {error.message}
          {info?.componentStack ?? ""}
        </pre>
        <div className="row">
          <button className="btn primary" onClick={() => this.setState({ error: null, info: null })}>
            Try again
          </button>
          <button className="btn secondary" onClick={() => window.location.reload()}>
            Reload
          </button>
          <button className="btn ghost" onClick={() =>
            // Fetched when pressed: the first screen does not carry the clipboard's writer.
            void import("../ui/clipboard").then(({ writeClipboard }) => writeClipboard({ text: details })).catch(() => undefined)
          }>
            Copy details
          </button>
        </div>
      </div>
    );
  }
}
