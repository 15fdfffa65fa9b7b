import type { ReactNode } from "react";

/**
 * A table cell whose text stays on one line and ends in an ellipsis when it does not fit; the full
 * text is its title (hover), and on focus the cell opens to show all of it. Plain text takes focus
 * itself; a link or button inside already does.
 */
export function TruncatedCell({
  text,
  children,
  as: Tag = "td",
  className,
}: {
  text: string;
  children?: ReactNode;
  as?: "td" | "th";
  className?: string;
}) {
  return (
    <Tag className={className ? `cell-trunc ${className}` : "cell-trunc"} title={text}>
      <span className="cell-trunc-text" tabIndex={children === undefined ? 0 : undefined} title={text}>
        {children ?? text}
      </span>
    </Tag>
  );
}

/** The same for text outside a table: a name in a header or a sidebar. */
export function TruncatedText({ text, className }: { text: string; className?: string }) {
  return (
    <span className={className ? `text-trunc ${className}` : "text-trunc"} title={text}>
      {text}
    </span>
  );
}
