// @vitest-environment jsdom
// The sign-in dialog over a scripted client: the phone field keeps digits
// only, the send button follows the number's form, the resend button counts
// down under fake timers, a wrong code keeps the dialog, the verified answer
// is handed on, and closing mid-flow cancels the flow.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SignInDialog } from "../../account/SignInDialog";
import type { SignInContext } from "../../account/signInRules";
import { ScriptedAccountClient, signedInAnswerFixture } from "../support/accountFixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let dialogContainer: HTMLDivElement;
let dialogRoot: Root;

beforeEach(() => {
  dialogContainer = document.createElement("div");
  document.body.append(dialogContainer);
  dialogRoot = createRoot(dialogContainer);
});

afterEach(() => {
  act(() => dialogRoot.unmount());
  dialogContainer.remove();
  vi.useRealTimers();
});

async function settleDialog(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

function typeInto(input: HTMLInputElement, value: string): void {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function dialogButton(text: string | RegExp): HTMLButtonElement {
  const found = [...dialogContainer.querySelectorAll("button")].find((button) =>
    typeof text === "string" ? button.textContent === text : text.test(button.textContent ?? ""),
  );
  if (!found) throw new Error("no button " + text);
  return found;
}

function renderDialog(client: ScriptedAccountClient, context: SignInContext = "login", guestDocumentCount: number | null = 4) {
  const outcome = { closed: 0, signedIn: [] as unknown[] };
  act(() =>
    dialogRoot.render(
      <SignInDialog
        client={client}
        context={context}
        guestDocumentCount={guestDocumentCount}
        onClose={() => (outcome.closed += 1)}
        onSignedIn={(answer) => outcome.signedIn.push(answer)}
      />,
    ),
  );
  return outcome;
}

function scriptedLoginClient(extra: ConstructorParameters<typeof ScriptedAccountClient>[0] = {}) {
  return new ScriptedAccountClient({
    startLogin: () => ({ flowId: "flow-1" }),
    requestLoginCode: () => null,
    cancelLogin: () => undefined,
    verifyLoginCode: () => signedInAnswerFixture(),
    ...extra,
  });
}

describe("sign-in dialog", () => {
  it("filters the number and enables sending only for 1 followed by ten digits", async () => {
    const client = scriptedLoginClient();
    renderDialog(client);
    await settleDialog();
    expect(dialogContainer.querySelector("h2")?.textContent).toBe("登录 Orvo Plen");
    expect(dialogContainer.textContent).toContain("本地文档保存在这台电脑；远程登录过期不会删除或隐藏本地内容。");
    expect(dialogContainer.textContent).toContain("当前匿名工作区有 4 个本地文档条目");
    const phone = dialogContainer.querySelector<HTMLInputElement>("#sign-in-phone")!;
    typeInto(phone, "13a8x");
    expect(phone.value).toBe("138");
    for (const [typed, enabled] of [
      ["1380000000", false],
      ["23800000000", false],
      ["13800000000", true],
      ["138000000009", true],
    ] as const) {
      typeInto(phone, typed);
      expect(dialogButton("获取验证码").disabled).toBe(!enabled);
    }
    expect(phone.value).toBe("13800000000");
    expect(client.calls[0]).toEqual({ method: "startLogin", args: [false] });
  });

  it("counts down from 60 seconds before offering a resend with the same flow", async () => {
    vi.useFakeTimers();
    const client = scriptedLoginClient();
    renderDialog(client);
    await settleDialog();
    typeInto(dialogContainer.querySelector<HTMLInputElement>("#sign-in-phone")!, "13800000000");
    act(() => dialogButton("获取验证码").click());
    await settleDialog();
    expect(dialogContainer.textContent).toContain("验证码已发送至 138****0000");
    expect(dialogButton(/秒后重发|重新发送/).textContent).toBe("60 秒后重发");
    expect(dialogButton(/秒后重发/).disabled).toBe(true);
    const seen: string[] = [];
    for (let second = 1; second <= 60; second++) {
      act(() => vi.advanceTimersByTime(1000));
      seen.push(dialogButton(/秒后重发|重新发送/).textContent ?? "");
    }
    expect(seen[0]).toBe("59 秒后重发");
    expect(seen[58]).toBe("1 秒后重发");
    expect(seen[59]).toBe("重新发送");
    expect(dialogButton("重新发送").disabled).toBe(false);
    act(() => dialogButton("重新发送").click());
    await settleDialog();
    expect(client.calls.filter((call) => call.method === "requestLoginCode").map((call) => call.args)).toEqual([
      ["flow-1", "13800000000"],
      ["flow-1", "13800000000"],
    ]);
    expect(dialogButton(/秒后重发/).textContent).toBe("60 秒后重发");
  });

  it("keeps the dialog on a wrong code and hands on the verified answer", async () => {
    let attempts = 0;
    const client = scriptedLoginClient({
      verifyLoginCode: () => {
        attempts += 1;
        if (attempts === 1) throw { code: "ACCOUNT_CODE_INVALID", message: "invalid" };
        return signedInAnswerFixture();
      },
    });
    const outcome = renderDialog(client, "reauthentication", null);
    await settleDialog();
    expect(dialogContainer.textContent).not.toContain("当前匿名工作区");
    typeInto(dialogContainer.querySelector<HTMLInputElement>("#sign-in-phone")!, "13800000000");
    act(() => dialogButton("获取验证码").click());
    await settleDialog();
    const code = dialogContainer.querySelector<HTMLInputElement>("#sign-in-code")!;
    typeInto(code, "12a");
    expect(code.value).toBe("12");
    expect(dialogButton("验证并登录/注册，即同意授权").disabled).toBe(true);
    typeInto(code, "123456");
    act(() => dialogButton("验证并登录/注册，即同意授权").click());
    await settleDialog();
    expect(dialogContainer.querySelector("[role=alert]")?.textContent).toBe("验证码不正确或已失效，请重新输入。");
    expect(outcome.signedIn).toEqual([]);
    act(() => dialogButton("验证并登录/注册，即同意授权").click());
    await settleDialog();
    expect(outcome.signedIn).toEqual([signedInAnswerFixture()]);
    expect(client.calls.at(-1)).toEqual({ method: "verifyLoginCode", args: ["flow-1", "13800000000", "123456"] });
  });

  it("cancels the flow when closed, and a flow that arrives after closing", async () => {
    const client = scriptedLoginClient();
    const outcome = renderDialog(client, "switch");
    await settleDialog();
    expect(client.calls[0]).toEqual({ method: "startLogin", args: [true] });
    act(() => dialogButton("×").click());
    await settleDialog();
    expect(outcome.closed).toBe(1);
    expect(client.calls.at(-1)).toEqual({ method: "cancelLogin", args: ["flow-1"] });

    let answer!: (value: unknown) => void;
    const late = scriptedLoginClient({ startLogin: () => new Promise((resolve) => (answer = resolve)) });
    renderDialog(late, "login");
    await settleDialog();
    act(() => dialogRoot.render(<></>));
    answer({ flowId: "flow-late" });
    await settleDialog();
    expect(late.calls.map((call) => [call.method, ...call.args])).toEqual([
      ["startLogin", false],
      ["cancelLogin", "flow-late"],
    ]);
  });

  it("shows a failed start and keeps the fields disabled", async () => {
    const client = scriptedLoginClient({
      startLogin: () => {
        throw { code: "ACCOUNT_UNAVAILABLE", message: "x" };
      },
    });
    renderDialog(client);
    await settleDialog();
    expect(dialogContainer.querySelector("[role=alert]")?.textContent).toBe("账户服务暂不可用，本地文档仍可正常使用。");
    expect(dialogContainer.querySelector<HTMLInputElement>("#sign-in-phone")!.disabled).toBe(true);
  });
});
