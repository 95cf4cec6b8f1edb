// The "[[" and "@" picker under a block: the documents and sources the
// trigger before the caret names; a pick replaces the trigger by a reference
// link, as a local edit.

import { useLayoutEffect, useRef } from "react";
import type { EditorCore, PickerState } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { chooseReference } from "./localEdits";
import { referenceCandidates, referencePickerTexts, referenceStatusText } from "./references";
import { bringIntoView, usePlacedPopover } from "./usePopover";

/** The "[[" and "@" picker under a block: the candidates for the trigger before the caret. */
export function ReferencePicker(props: { readonly core: EditorCore; readonly block: EditorBlock; readonly picker: PickerState }) {
  const { core, block, picker } = props;
  const result = referenceCandidates(core.references ?? [], picker.trigger);
  const texts = referencePickerTexts(picker.trigger.trigger, result);
  const menu = useRef<HTMLDivElement | null>(null);
  usePlacedPopover(menu, () => core.elements.get(block.id));
  // The keys stay in the block's text; the active option is kept in sight.
  useLayoutEffect(() => bringIntoView(menu.current?.querySelector(".reference-option.active")), [picker.active]);
  return (
    <div ref={menu} className="reference-picker" role="listbox" aria-label={texts.label}>
      <p className="reference-picker-heading">{texts.heading}</p>
      <p className="reference-picker-count">{texts.count}</p>
      {result.shown.length === 0 ? <p className="reference-picker-empty">{texts.empty}</p> : null}
      {result.shown.map((candidate, index) => (
        <div
          key={`${candidate.kind}:${candidate.id}`}
          role="option"
          aria-selected={index === picker.active}
          className={index === picker.active ? "reference-option active" : "reference-option"}
          onMouseEnter={() => core.setPicker({ ...picker, active: index })}
          onMouseDown={(event) => {
            event.preventDefault();
            const node = core.elements.get(block.id);
            if (node) chooseReference(core, block, node, picker.trigger, candidate);
          }}
        >
          <span className="reference-glyph">{candidate.kind === "source" ? "资" : "文"}</span>
          <span className="reference-label">{candidate.label}</span>
          <span className="reference-meta">{`${candidate.subtitle} · ${referenceStatusText(candidate.status)}`}</span>
        </div>
      ))}
      {texts.more ? <p className="reference-picker-more">{texts.more}</p> : null}
    </div>
  );
}
