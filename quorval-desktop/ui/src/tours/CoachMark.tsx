import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { cardPosition, highlightOf, type Placement, type Rect } from "./tourRules";
import "./tours.css";

const modalOpen = () => !!document.querySelector("[aria-modal='true']");

/**
 * Something on screen waits for the clinician (a teammate's open question): a tip or a tour step
 * waits too, so it never lies over the question and its options, whatever the window's size.
 */
function needsYouOnScreen(): boolean {
  return [...document.querySelectorAll("[data-needs-you]")].some((el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < window.innerHeight;
  });
}

/** The last visible element carrying the anchor name; null when none is on screen. */
export function findAnchor(anchor: string): Element | null {
  const all = [...document.querySelectorAll(`[data-tour="${CSS.escape(anchor)}"]`)].filter((e) => e.getClientRects().length > 0);
  const el = all.at(-1) ?? null;
  if (!el) return null;
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || r.bottom < 0 || r.top > window.innerHeight) return null;
  return el;
}

export interface CoachMarkProps {
  anchor: string | null;
  placement: Placement;
  title: string;
  body: string;
  progress?: string;
  primary: { label: string; action(): void };
  back?: { label: string; action(): void };
  secondary?: { label: string; action(): void };
  onDismiss(): void;
  takeFocus?: boolean;
}

export function CoachMark(props: CoachMarkProps) {
  const [geometry, setGeometry] = useState<{ highlight: Rect | null; card: { top: number; left: number; width: number } } | null>(null);
  const [hidden, setHidden] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const { anchor, placement } = props;

  useLayoutEffect(() => {
    let frame = 0;
    const measure = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const target = anchor ? findAnchor(anchor) : null;
        const blocked = modalOpen() || needsYouOnScreen() || (anchor !== null && !target);
        setHidden(blocked);
        if (blocked) return;
        const r = target?.getBoundingClientRect();
        const highlight = r ? highlightOf({ top: r.top, left: r.left, width: r.width, height: r.height }) : null;
        const height = card.current?.offsetHeight ?? 180;
        setGeometry({ highlight, card: cardPosition(highlight, placement, { width: window.innerWidth, height: window.innerHeight }, height) });
      });
    };
    measure();
    const observer = new MutationObserver(measure);
    observer.observe(document.body, { childList: true, subtree: true, attributes: true });
    const resize = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    const target = anchor ? findAnchor(anchor) : null;
    if (target) resize?.observe(target);
    window.addEventListener("resize", measure);
    window.addEventListener("scroll", measure, true);
    document.addEventListener("animationend", measure, true);
    document.addEventListener("transitionend", measure, true);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      resize?.disconnect();
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
      document.removeEventListener("animationend", measure, true);
      document.removeEventListener("transitionend", measure, true);
    };
  }, [anchor, placement]);

  const shown = geometry !== null && !hidden;
  useEffect(() => {
    if (shown && props.takeFocus !== false) primary.current?.focus();
  }, [shown, props.takeFocus, props.title]);

  const { onDismiss } = props;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || modalOpen()) return;
      e.preventDefault();
      onDismiss();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDismiss]);

  if (!shown) return <div ref={card} hidden />;
  const h = geometry.highlight;
  return (
    <div className="coach-layer">
      {h ? (
        <div className="coach-highlight" style={{ top: h.top, left: h.left, width: h.width, height: h.height }} aria-hidden />
      ) : (
        <div className="coach-dim" aria-hidden />
      )}
      <div
        ref={card}
        className="coach-card card"
        role="dialog"
        aria-label={props.title}
        style={{ top: geometry.card.top, left: geometry.card.left, width: geometry.card.width }}
      >
        <div className="row spread">
          <strong>{props.title}</strong>
          <button className="btn ghost small" onClick={onDismiss}>
            Close
          </button>
        </div>
        <p className="muted">{props.body}</p>
        <div className="row spread">
          <span className="muted small">{props.progress}</span>
          <div className="row">
            {props.secondary && (
              <button className="btn ghost small" onClick={props.secondary.action}>
                {props.secondary.label}
              </button>
            )}
            {props.back && (
              <button className="btn ghost small" onClick={props.back.action}>
                {props.back.label}
              </button>
            )}
            <button ref={primary} className="btn primary small" onClick={props.primary.action}>
              {props.primary.label}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
