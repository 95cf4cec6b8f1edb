// The start-up shell as a component: the same markup index.html shows before
// any script runs, so that a window whose page is still coming looks the same.

export function StartupShell() {
  return (
    <main className="startup-shell" aria-label="Orvo Plen 正在启动">
      <div className="startup-shell-logo" aria-hidden="true">
        <span className="startup-shell-logo-first">Orvo</span>
        <span className="startup-shell-logo-second">Plen</span>
      </div>
      <p className="startup-shell-status">正在打开工作区…</p>
    </main>
  );
}
