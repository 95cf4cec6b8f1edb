// The application bundle's start: pick the page of this window kind and mount
// it into "root", replacing the static start-up shell.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../styles/app.css";
import "../styles/workspace.css";
import "../styles/sources.css";
import "../styles/account.css";
import "../styles/lirra.css";
import "../styles/agent.css";
import { DocumentExportPage } from "../export/DocumentExportPage";
import { QuickCapturePage } from "../quick-capture/QuickCapturePage";
import { WorkspaceShell } from "../workspace/WorkspaceShell";
import { PageErrorBoundary } from "./PageErrorBoundary";
import { initializePerformanceSampler } from "../shared/performanceSampling";
import { pageFor, readWindowAddress, rootClassFor, samplesPerformance, type PageToMount } from "./windowKind";

/**
 * Old web views lay out flex boxes without `gap`; the style sheet separates
 * those boxes with margins when the root element carries "no-flex-gap".
 */
function detectFlexGap(): void {
  const probe = document.createElement("div");
  probe.style.cssText = "display:flex;flex-direction:column;row-gap:1px;position:absolute;visibility:hidden";
  probe.appendChild(document.createElement("div"));
  probe.appendChild(document.createElement("div"));
  document.body.appendChild(probe);
  const supported = probe.getBoundingClientRect().height === 1;
  probe.remove();
  if (!supported) document.documentElement.classList.add("no-flex-gap");
}

function Page(props: { readonly page: PageToMount }) {
  switch (props.page.page) {
    case "quick-capture":
      return <QuickCapturePage />;
    case "document-export":
      return <DocumentExportPage operationId={props.page.operationId} />;
    case "workspace":
      return <WorkspaceShell />;
  }
}

export function startApplication(): void {
  detectFlexGap();
  const address = readWindowAddress(window.location.search);
  const rootClass = rootClassFor(address);
  if (rootClass) document.documentElement.classList.add(rootClass);
  if (samplesPerformance(address)) void initializePerformanceSampler();
  const container = document.getElementById("root");
  if (!container) return;
  createRoot(container).render(
    <StrictMode>
      <PageErrorBoundary>
        <Page page={pageFor(address)} />
      </PageErrorBoundary>
    </StrictMode>,
  );
}
