// The phone-code sign-in dialog: one sign-in flow per opening, the phone
// step, the code step with its resend countdown, and the flow's cancellation
// when the dialog closes.

import { useEffect, useRef, useState } from "react";
import type { AccountClientPort } from "./accountController";
import {
  codeSentLine,
  digitsOnly,
  guestDocumentsLine,
  isCodeComplete,
  isPhoneNumber,
  kDisclosureLocal,
  kDisclosureScope,
  kDisclosureTitle,
  kMaxCodeDigits,
  kPhoneDigits,
  kResendSeconds,
  resendLabel,
  signInErrorText,
  signInTitle,
  type SignInContext,
} from "./signInRules";
import { modalDialogKeys, useModalFocus } from "../shared/modalFocus";

export interface SignInDialogProps {
  readonly client: AccountClientPort;
  readonly context: SignInContext;
  /** The guest's document count for the disclosure; null when signed in. */
  readonly guestDocumentCount: number | null;
  readonly onClose: () => void;
  /** The verified answer (a session). */
  readonly onSignedIn: (answer: unknown) => void;
}

function flowIdOf(answer: unknown): string | null {
  if (answer === null || typeof answer !== "object") return null;
  const flowId = (answer as { flowId?: unknown }).flowId;
  return typeof flowId === "string" && flowId !== "" ? flowId : null;
}

export function SignInDialog(props: SignInDialogProps) {
  const { client } = props;
  const [step, setStep] = useState<"phone" | "code">("phone");
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [flowId, setFlowId] = useState<string | null>(null);
  const [deadline, setDeadline] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const flow = useRef<string | null>(null);
  const closed = useRef(false);
  const phoneField = useRef<HTMLInputElement>(null);
  const codeField = useRef<HTMLInputElement>(null);

  // One flow per opening; a flow answered after the dialog closed is cancelled at once.
  useEffect(() => {
    closed.current = false;
    let active = true;
    client.startLogin(props.context === "switch").then(
      (answer) => {
        const id = flowIdOf(answer);
        if (!active) {
          if (id !== null) client.cancelLogin(id).catch(() => undefined);
          return;
        }
        flow.current = id;
        setFlowId(id);
        setBusy(false);
        if (id === null) setError(signInErrorText(null));
        requestAnimationFrame(() => phoneField.current?.focus());
      },
      (failure: unknown) => {
        if (!active) return;
        setBusy(false);
        setError(signInErrorText(failure));
      },
    );
    return () => {
      active = false;
      closed.current = true;
    };
  }, [client, props.context]);

  // The countdown is refreshed every second until the deadline passes (sending a code sets both).
  useEffect(() => {
    if (step !== "code" || deadline <= Date.now()) return;
    const timer = setInterval(() => {
      const current = Date.now();
      setNow(current);
      if (current >= deadline) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [step, deadline]);

  // Closing waits for a running send or verify; while the flow is still being
  // started the dialog may close, and the late flow is cancelled on arrival.
  const closable = !busy || flowId === null;
  const close = () => {
    if (!closable) return;
    const open = flow.current;
    flow.current = null;
    if (open !== null) client.cancelLogin(open).catch(() => undefined);
    props.onClose();
  };
  const dialog = useRef<HTMLDivElement>(null);
  useModalFocus(dialog, close, () => document.querySelector<HTMLElement>(".account-entry"));

  const sendCode = async () => {
    const id = flow.current;
    if (id === null || !isPhoneNumber(phone) || busy) return;
    setBusy(true);
    setError(null);
    try {
      await client.requestLoginCode(id, phone);
      if (closed.current) return;
      setStep("code");
      setCode("");
      const until = Date.now() + kResendSeconds * 1000;
      setDeadline(until);
      setNow(Date.now());
      requestAnimationFrame(() => codeField.current?.focus());
    } catch (failure) {
      if (!closed.current) setError(signInErrorText(failure));
    } finally {
      if (!closed.current) setBusy(false);
    }
  };

  const verify = async () => {
    const id = flow.current;
    if (id === null || !isCodeComplete(code) || busy) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await client.verifyLoginCode(id, phone, code);
      if (closed.current) return;
      flow.current = null;
      setFlowId(null);
      props.onSignedIn(answer);
    } catch (failure) {
      if (!closed.current) setError(signInErrorText(failure));
    } finally {
      if (!closed.current) setBusy(false);
    }
  };

  const guestLine =
    props.guestDocumentCount !== null && (props.context === "login" || props.context === "signup")
      ? guestDocumentsLine(props.guestDocumentCount)
      : null;
  const resendOpen = now >= deadline;

  return (
    <div className="dialog-backdrop sign-in-backdrop">
      <div
        ref={dialog}
        className="dialog sign-in-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="sign-in-title"
        aria-busy={busy}
        onKeyDown={(event) => modalDialogKeys(event, close)}
      >
        <header className="sign-in-header">
          <p className="dialog-eyebrow">Orvo Account</p>
          <h2 id="sign-in-title">{signInTitle(props.context)}</h2>
          <button type="button" className="dialog-close" aria-label="关闭登录" disabled={!closable} onClick={close}>
            ×
          </button>
        </header>
        <section className="sign-in-disclosure">
          <h3>{kDisclosureTitle}</h3>
          <p>{kDisclosureScope}</p>
          <p>{kDisclosureLocal}</p>
          {guestLine !== null ? <p>{guestLine}</p> : null}
        </section>
        {step === "phone" ? (
          <form
            className="sign-in-form"
            onSubmit={(event) => {
              event.preventDefault();
              void sendCode();
            }}
          >
            <label htmlFor="sign-in-phone">中国大陆手机号</label>
            <input
              ref={phoneField}
              id="sign-in-phone"
              type="tel"
              inputMode="numeric"
              autoComplete="tel-national"
              placeholder="请输入 11 位手机号"
              value={phone}
              disabled={busy || flowId === null}
              onChange={(event) => setPhone(digitsOnly(event.target.value, kPhoneDigits))}
            />
            <button type="submit" className="primary" disabled={busy || flowId === null || !isPhoneNumber(phone)}>
              {busy ? "正在发送…" : "获取验证码"}
            </button>
          </form>
        ) : (
          <form
            className="sign-in-form"
            onSubmit={(event) => {
              event.preventDefault();
              void verify();
            }}
          >
            <label htmlFor="sign-in-code">短信验证码</label>
            <input
              ref={codeField}
              id="sign-in-code"
              type="text"
              inputMode="numeric"
              autoComplete="one-time-code"
              placeholder="请输入验证码"
              value={code}
              disabled={busy}
              onChange={(event) => setCode(digitsOnly(event.target.value, kMaxCodeDigits))}
            />
            <p className="sign-in-sent">{codeSentLine(phone)}</p>
            <button type="button" className="sign-in-resend" disabled={busy || !resendOpen} onClick={() => void sendCode()}>
              {resendLabel(deadline, now)}
            </button>
            <button type="submit" className="primary" disabled={busy || !isCodeComplete(code)}>
              {busy ? "正在验证…" : "验证并登录/注册，即同意授权"}
            </button>
          </form>
        )}
        {error !== null ? (
          <p className="sign-in-error" role="alert">
            {error}
          </p>
        ) : null}
      </div>
    </div>
  );
}
