// The slash menu under a paragraph that starts with "/": the kinds matching
// what follows it; a pick converts the block as a Markdown shortcut does, so
// what is typed right after it stays.

import { type ReactNode, useLayoutEffect, useRef } from "react";
import { convertKind } from "./blockActions";
import type { EditorCore, SlashState } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { slashCandidates } from "./slashMenu";
import { bringIntoView, usePlacedPopover } from "./usePopover";

export function SlashMenu(props: { readonly core: EditorCore; readonly block: EditorBlock; readonly slash: SlashState }): ReactNode {
  const { core, block, slash } = props;
  const candidates = slashCandidates(slash.query);
  const menu = useRef<HTMLDivElement | null>(null);
  usePlacedPopover(menu, () => core.elements.get(block.id));
  // The keys stay in the block's text; the active option is kept in sight.
  useLayoutEffect(() => bringIntoView(menu.current?.querySelector(".slash-option.active")), [slash.active]);
  return (
    <div ref={menu} className="slash-menu" role="listbox" aria-label="更改段落样式">
      {candidates.length === 0 ? <p className="slash-empty">没有匹配的段落样式</p> : null}
      {candidates.map((candidate, index) => (
        <div
          key={candidate.kind}
          role="option"
          aria-selected={index === slash.active}
          className={index === slash.active ? "slash-option active" : "slash-option"}
          onMouseEnter={() => core.setSlash({ ...slash, active: index })}
          onMouseDown={(event) => {
            event.preventDefault();
            void convertKind(core, block, candidate.kind);
          }}
        >
          <span className="slash-glyph">{candidate.glyph}</span>
          <span className="slash-label">{candidate.label}</span>
          <span className="slash-description">{candidate.description}</span>
        </div>
      ))}
    </div>
  );
}
