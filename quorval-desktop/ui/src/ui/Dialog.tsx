import { useEffect, useId, useLayoutEffect, useRef, type FormEvent, type ReactNode } from "react";

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

/** Open dialogs, innermost last: only the top one answers Escape and holds the focus. */
const stack: HTMLElement[] = [];

function tabbable(card: HTMLElement): HTMLElement[] {
  return [...card.querySelectorAll<HTMLElement>(focusable)].filter((el) => !el.closest("[inert]") && el.getAttribute("aria-hidden") !== "true");
}

export interface DialogProps {
  /** The dialog's name; a heading inside that shows it becomes what names the dialog. */
  label: string;
  onClose(): void;
  /** Escape and a press outside do nothing while a step must finish. */
  locked?: boolean;
  /** A question that needs an answer ("alertdialog"). */
  alert?: boolean;
  /** A popover beside its opener: no backdrop, no trap, not modal. */
  modal?: boolean;
  /** Close on a press on the backdrop. */
  dismissOnOutside?: boolean;
  className?: string;
  layerClassName?: string;
  describedBy?: string;
  /** Render the card as a form. */
  onSubmit?(e: FormEvent<HTMLFormElement>): void;
  /** The card's element where the card is itself the dialog (not modal). */
  as?: "div" | "aside" | "section" | "form";
  /** The card element, for callers that watch presses outside it. */
  cardRef?: React.RefObject<HTMLElement | null>;
  children: ReactNode;
}

/** Whether `b` comes after `a` in the page (inside it counts as after). */
function later(a: Node, b: Node): boolean {
  return (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}

/** Shows a layer as the platform's modal dialog: in the top layer, the rest of the page inert. */
function show(layer: HTMLDialogElement) {
  if (layer.open) return;
  // jsdom has no top layer: there the layer is only shown.
  if (typeof layer.showModal === "function") layer.showModal();
  else layer.setAttribute("open", "");
}

/**
 * The one dialog of the interface: focus moves in and stays in, Escape closes, the focus goes back
 * to whatever opened it, and its heading names it. A modal one is the platform's modal `<dialog>`,
 * so the page behind it is out of reach of the pointer, the keyboard and assistive technology.
 */
export function Dialog({
  label,
  onClose,
  locked,
  alert,
  modal = true,
  dismissOnOutside,
  className,
  layerClassName,
  describedBy,
  onSubmit,
  as,
  cardRef,
  children,
}: DialogProps) {
  const ownCard = useRef<HTMLElement>(null);
  const card = cardRef ?? ownCard;
  const opener = useRef<HTMLElement | null | undefined>(undefined);
  // Read at first render: a child's autoFocus moves the focus before any effect runs.
  if (opener.current === undefined) opener.current = (typeof document !== "undefined" ? document.activeElement : null) as HTMLElement | null;
  const closeRef = useRef(onClose);
  const lockedRef = useRef(locked);
  closeRef.current = onClose;
  lockedRef.current = locked;
  const headingId = useId();
  const layer = useRef<HTMLDialogElement>(null);

  useLayoutEffect(() => {
    const el = card.current;
    const named = modal ? layer.current : el;
    if (!el || !named) return;
    // The heading names the dialog when it shows the dialog's name; a heading that shows something
    // else (a teammate's name atop "…'s profile") leaves the given name in place.
    const heading = [...el.querySelectorAll<HTMLElement>("h1, h2, h3, h4, h5, h6")].find(
      (h) => h.closest(".ui-dialog") === el && (h.textContent ?? "").replace(/\s+/g, " ").trim() === label.trim(),
    );
    if (heading) {
      if (!heading.id) heading.id = headingId;
      named.setAttribute("aria-labelledby", heading.id);
    } else named.removeAttribute("aria-labelledby");
  });

  // Shown before the first paint. The focus is placed here, as showing moves it by the platform's
  // own rule: a child's autoFocus (which ran while the layer was still closed) or the marked
  // control keeps it.
  useLayoutEffect(() => {
    const d = layer.current;
    const el = card.current;
    if (!modal || !d || !el) return;
    const had = document.activeElement as HTMLElement | null;
    // A menu item that closed as it opened this dialog handed the focus to its button: that button
    // is where the focus returns.
    if (!opener.current?.isConnected && had && !d.contains(had)) opener.current = had;
    show(d);
    // Open dialogs lie in the order of the page, whichever was shown first: one opened inside this
    // one in the same update, or one that follows it (a sheet that opened under a notice after its
    // record was read), goes back on top.
    const above = [...document.querySelectorAll<HTMLDialogElement>("dialog.ui-dialog-layer[open]")].filter(
      (other) => other !== d && later(d, other),
    );
    for (const other of above) {
      if (typeof other.close !== "function") break;
      other.close();
      show(other);
    }
    if (!above.length) {
      const target = had && el.contains(had) ? had : (el.querySelector<HTMLElement>("[data-autofocus]") ?? tabbable(el)[0] ?? el);
      target.focus();
    }
    // Closed by the platform (a form of method "dialog"): the dialog's owner decides, so it is shown again.
    const reopen = () => d.isConnected && show(d);
    d.addEventListener("close", reopen);
    return () => d.removeEventListener("close", reopen);
  }, [modal]);

  useEffect(() => {
    const el = card.current;
    if (!el) return;
    stack.push(el);
    // As for a modal one: a menu item that opened it and went handed the focus to its button.
    const held = document.activeElement as HTMLElement | null;
    if (!modal && !opener.current?.isConnected && held && !el.contains(held)) opener.current = held;
    if (!modal && !el.contains(document.activeElement)) {
      const first = el.querySelector<HTMLElement>("[data-autofocus]") ?? tabbable(el)[0] ?? el;
      first.focus();
    }
    // The top dialog is the last in the page's order, as they are shown: one opened inside another
    // is above it even though its effect ran first.
    const top = () => stack.every((other) => other === el || later(other, el));
    const onKey = (e: KeyboardEvent) => {
      if (!top() || e.defaultPrevented) return;
      if (e.key === "Escape") {
        e.preventDefault();
        if (!lockedRef.current) closeRef.current();
        return;
      }
      if (e.key !== "Tab" || !modal) return;
      const items = tabbable(el);
      if (!items.length) {
        e.preventDefault();
        el.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const at = document.activeElement;
      if (!el.contains(at)) {
        e.preventDefault();
        first.focus();
      } else if (e.shiftKey && (at === first || at === el)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && at === last) {
        e.preventDefault();
        first.focus();
      }
    };
    // A focus that lands outside a modal dialog (a click on what lies below) comes back in.
    const onFocusIn = (e: FocusEvent) => {
      if (!modal || !top()) return;
      const target = e.target as Node | null;
      if (target && !el.contains(target)) (tabbable(el)[0] ?? el).focus();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocusIn);
      const at = stack.lastIndexOf(el);
      if (at >= 0) stack.splice(at, 1);
      const back = opener.current;
      if (back && back.isConnected && (!document.activeElement || document.activeElement === document.body || el.contains(document.activeElement) || !document.activeElement.isConnected)) back.focus();
    };
  }, [modal]);

  // Inside a modal layer the card is no landmark of its own: an aside there would add one.
  const Tag = (onSubmit ? "form" : modal ? "div" : (as ?? "div")) as "div";
  const role = alert ? "alertdialog" : "dialog";
  const cardNode = (
    <Tag
      ref={card as React.Ref<HTMLDivElement>}
      className={"ui-dialog " + (className ?? "")}
      role={modal ? undefined : role}
      aria-label={modal ? undefined : label}
      aria-describedby={modal ? undefined : describedBy}
      tabIndex={-1}
      {...((onSubmit ? { onSubmit } : {}) as object)}
    >
      {children}
    </Tag>
  );
  if (!modal) return cardNode;
  // The layer is the dialog: it covers the window, so a press on it outside the card is its own.
  // Its role is written out for the page's selectors that look dialogs up by role.
  return (
    <dialog
      ref={layer}
      className={"ui-dialog-layer " + (layerClassName ?? "overlay")}
      role={role}
      aria-modal="true"
      aria-label={label}
      aria-describedby={describedBy}
      onCancel={(e) => e.preventDefault()}
      onMouseDown={dismissOnOutside ? (e) => e.target === e.currentTarget && !lockedRef.current && closeRef.current() : undefined}
    >
      {cardNode}
    </dialog>
  );
}
