// Wraps every page: a rendering failure replaces the page with a plain notice
// (never a blank window) and is reported as a renderer diagnostic. It never
// recovers by itself; the person reopens the window.

import { Component, type ErrorInfo, type ReactNode } from "react";
import { reportRendererFault } from "./rendererDiagnostics";

interface Props {
  readonly children: ReactNode;
}

interface State {
  readonly failed: boolean;
  readonly diagnosticId: string | null;
}

export class PageErrorBoundary extends Component<Props, State> {
  override state: State = { failed: false, diagnosticId: null };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    const failure = error instanceof Error ? error : new Error(String(error));
    const fault = {
      name: failure.name,
      message: failure.message,
      stack: failure.stack,
      componentStack: info.componentStack,
    };
    void reportRendererFault("react_render_error", fault).then((id) => {
      if (id) this.setState({ diagnosticId: id });
    });
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <main role="alert" className="page-error">
        <h1 className="page-error-title">Orvo Plen 暂时无法显示此页面</h1>
        <p>请重新打开应用后重试。</p>
        {this.state.diagnosticId ? <p>诊断编号：{this.state.diagnosticId}</p> : null}
      </main>
    );
  }
}
