// X11 helpers of the end-to-end scripts that drive windows as a person would:
// a window manager (openbox, for EWMH), windows found by exact title, the
// active window, where a window is on the screen, and key presses through
// xdotool.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { scaled, until } from "./webdriver.mjs";

// No X tool may hold the scenario up for good: `xdotool windowactivate --sync`,
// for one, waits until the window manager has activated the window, which it
// may refuse to do; the callers poll for the state they want up to their own
// deadlines.
const kToolTimeoutMs = 10000;
export const run = (program, args, options = {}) =>
  execFileSync(program, args, { encoding: "utf8", timeout: scaled(kToolTimeoutMs), ...options });
const tryRun = (program, args) => spawnSync(program, args, { encoding: "utf8", timeout: scaled(kToolTimeoutMs) });

// The windows of exactly that title, oldest first. The xdotool Debian
// ships ends its search on BadWindow when any other window (a tooltip, a popup
// the web view closes) is destroyed while it walks the tree, answering no
// window at all, as for no match (which prints nothing): such a search is
// made again.
function allTitled(title, options) {
  const deadline = Date.now() + scaled(kToolTimeoutMs);
  for (;;) {
    const found = tryRun("xdotool", ["search", ...options, "--name", `^${title}$`]);
    if (!found.stderr || Date.now() > deadline) return found.stdout.split(/\s+/).filter(Boolean);
  }
}
const searchTitled = (title, options) => allTitled(title, options)[0];

/** The visible window of exactly that title, or undefined. */
export const visibleWindow = (title) => searchTitled(title, ["--onlyvisible"]);
/** Every visible window of exactly that title (a dialog may share its window's). */
export const visibleWindows = (title) => allTitled(title, ["--onlyvisible"]);
/** Any window of exactly that title, mapped or not, or undefined. */
export const anyWindow = (title) => searchTitled(title, []);
/**
 * Whether one of the application's pop-up menus shows (GTK names their windows after the
 * application's id). Once a drag has been made GTK keeps 1×1 windows of that name off the screen
 * (its drag-and-drop ones): those are no menu.
 */
export const contextMenuShown = () =>
  visibleWindows("com.orvo.plen").some((id) => {
    const { width, height } = windowGeometry(id);
    return width > 1 && height > 1;
  });
export const activeWindowName = () => tryRun("xdotool", ["getactivewindow", "getwindowname"]).stdout.trim();
export const activate = (windowId) => tryRun("xdotool", ["windowactivate", "--sync", windowId]);
export const windowPid = (windowId) => Number(run("xdotool", ["getwindowpid", windowId]).trim());
/**
 * Where a window's page area lies on the screen: {x, y, width, height}, from
 * xwininfo's absolute position. Under a reparenting window manager (openbox)
 * Debian's `xdotool getwindowgeometry` adds the window's offset inside its
 * frame a second time, answering a point 20 px below the title bar's height.
 */
export function windowGeometry(windowId) {
  const text = run("xwininfo", ["-id", windowId]);
  const value = (label) => Number(new RegExp(`${label}:\\s*(-?\\d+)`).exec(text)[1]);
  return { x: value("Absolute upper-left X"), y: value("Absolute upper-left Y"), width: value("Width"), height: value("Height") };
}
/** The screen point of a point (x, y) of the page of the window titled `title`. */
export function screenPoint(title, x, y) {
  const { x: left, y: top } = windowGeometry(visibleWindow(title));
  return [left + Math.round(x), top + Math.round(y)];
}

/**
 * The main window ("Orvo Plen") at a size, as a person drags it with the
 * window manager; answers once the page of `session` has that size.
 */
export async function resizeMainWindow(session, width, height) {
  const main = await until("the main window", async () => visibleWindow("Orvo Plen"));
  run("xdotool", ["windowsize", main, String(width), String(height)]);
  await until(`the page at ${width}×${height}`, async () =>
    (await session.run("return [window.innerWidth, window.innerHeight];")).join("x") === `${width}x${height}` ? true : undefined,
  );
}

/** Starts openbox and waits until it manages the display; answers its process. */
export async function startWindowManager(env) {
  const openbox = spawn("openbox", ["--sm-disable"], { stdio: "ignore", env });
  await until("openbox to manage the display", async () =>
    tryRun("wmctrl", ["-m"]).stdout.includes("Openbox") ? true : undefined,
  );
  return openbox;
}

/** Starts an xterm titled `title`; answers its process and window. */
export async function startXterm(env, title) {
  const xterm = spawn("xterm", ["-title", title], { stdio: "ignore", env });
  const window = await until("the xterm window", async () => visibleWindow(title));
  return { xterm, window };
}

/** Activates the window and waits until the window manager says it is active. */
export async function activateTitled(windowId, title) {
  activate(windowId);
  await until(`${title} to be active`, async () => (activeWindowName() === title ? true : undefined));
}

/** Ends a process by its id and waits until it is gone (it may be gone already). */
export async function endProcess(pid) {
  try {
    process.kill(pid, "SIGTERM");
  } catch (error) {
    if (error.code === "ESRCH") return;
    throw error;
  }
  await until(`process ${pid} to exit`, async () => {
    try {
      process.kill(pid, 0);
      return undefined;
    } catch {
      return true;
    }
  });
}

/** Puts `text` on the X clipboard; xclip stays in the background as its owner. */
export function putOnClipboard(env, text) {
  return new Promise((resolve, reject) => {
    const child = spawn("xclip", ["-selection", "clipboard", "-i"], { env, stdio: ["pipe", "ignore", "inherit"] });
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip exited with ${code}`))));
    child.stdin.end(text);
  });
}
