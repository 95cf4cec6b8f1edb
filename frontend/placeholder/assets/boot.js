// Stand-in front-end until the real one is built: reports the shell ready
// from the main window and keeps the events it hears for inspection.
(() => {
  const ipc = window.__orvoIpc;
  const status = document.getElementById("status");
  const placeholder = { events: [], ready: null, secureContext: window.isSecureContext };
  window.__orvoPlaceholder = placeholder;
  if (!ipc) {
    status.textContent = "无法连接到本机服务。";
    return;
  }
  ipc.listen("system-open-markdown", (event) => placeholder.events.push(event.event));
  if (document.documentElement.dataset.window !== "main") return;
  ipc.invoke("main_startup_shell_ready", {}).then(
    () => {
      placeholder.ready = true;
      status.textContent = "已就绪";
    },
    (error) => {
      placeholder.ready = error;
      status.textContent = "启动未完成";
    },
  );
})();
