// The nickname rule of the settings' account section.

export const kNicknameMaxLength = 40;
export const kNicknameInvalid = "昵称不能为空、不能包含控制字符，且最多 40 个字符。";

const kControl = /[\u0000-\u001F\u007F-\u009F]/;

export type NicknameCheck =
  | { readonly kind: "invalid"; readonly message: string }
  | { readonly kind: "unchanged" }
  | { readonly kind: "save"; readonly displayName: string };

/** What a save of `input` does when the current name is `current`. */
export function checkNickname(input: string, current: string): NicknameCheck {
  const trimmed = input.trim();
  const length = [...trimmed].length;
  if (length < 1 || length > kNicknameMaxLength || kControl.test(trimmed)) return { kind: "invalid", message: kNicknameInvalid };
  if (trimmed === current) return { kind: "unchanged" };
  return { kind: "save", displayName: trimmed };
}
