// A sidebar section's header: the toggle that folds the section, with its
// count, and an optional control beside it.

import type { ReactNode, Ref } from "react";

/** A count beside a label; nothing for zero. */
export function Count(props: { readonly value: number }) {
  return props.value > 0 ? <span className="sidebar-count">{props.value}</span> : null;
}

/** `ref` reaches the toggle. */
export function SidebarSectionHeader({
  ref,
  label,
  count,
  expanded,
  onToggle,
  extra,
}: {
  readonly ref?: Ref<HTMLButtonElement>;
  readonly label: string;
  readonly count: number;
  readonly expanded: boolean;
  readonly onToggle: () => void;
  readonly extra?: ReactNode;
}) {
  return (
    <div className="sidebar-section-header">
      <button ref={ref} type="button" className="sidebar-section-toggle" aria-expanded={expanded} onClick={onToggle}>
        <span>{label}</span>
        <Count value={count} />
      </button>
      {extra}
    </div>
  );
}
