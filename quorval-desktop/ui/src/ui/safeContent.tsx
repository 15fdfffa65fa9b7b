import DOMPurify from "dompurify";
import { useMemo, type MouseEvent } from "react";
import { platform, webAddress } from "../platform/platform";

const allowedTags = [
  "a", "b", "blockquote", "br", "code", "del", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "li", "ol",
  "p", "pre", "s", "span", "strong", "sub", "sup", "table", "tbody", "td", "th", "thead", "tr", "u", "ul",
];
// A table column's alignment is part of a note's markdown, so it survives being shown and edited.
const allowedAttributes = ["href", "title", "colspan", "rowspan", "align"];
// Plain words, not addresses: without this the address rule below would drop their values.
const plainAttributes = ["colspan", "rowspan", "align"];

/** HTML from the service, reduced to an allow-list of text markup; scripts, styles and handlers go. */
export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS: allowedTags,
    ALLOWED_ATTR: allowedAttributes,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
    ADD_URI_SAFE_ATTR: plainAttributes,
  });
}

export function externalHttpUrl(href: string | null | undefined): string | null {
  return href ? webAddress(href) : null;
}

export function openLinkExternally(href: string | null | undefined): boolean {
  const url = externalHttpUrl(href);
  if (!url) return false;
  void platform()
    .openExternal(url)
    .catch(() => undefined);
  return true;
}

/** Link clicks inside service content never navigate the app's own window. */
export function onContentClick(e: MouseEvent<HTMLElement>): void {
  const anchor = (e.target as HTMLElement).closest?.("a");
  if (!anchor) return;
  e.preventDefault();
  openLinkExternally(anchor.getAttribute("href"));
}

export function SafeHtml({ html, className }: { html: string; className?: string }) {
  const clean = useMemo(() => sanitizeHtml(html), [html]);
  return <div className={className} onClick={onContentClick} dangerouslySetInnerHTML={{ __html: clean }} />;
}
