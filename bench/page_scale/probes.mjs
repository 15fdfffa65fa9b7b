// What the bench measures inside the page, as async function bodies (`args` holds the arguments).
// The same text runs in the program's web view and in Chromium, so both are timed by the page's own
// clock (`performance.now`, animation frames) in the same way.

// Shared helpers, put in front of every probe.
const prelude = `
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  // After the next paint: the frame's callbacks run, the frame is drawn, then this task runs.
  const painted = () => new Promise((r) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = () => r(performance.now()); c.port2.postMessage(0); }));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const pct = (xs, p) => { if (!xs.length) return null; const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)]; };
  const until = async (what, check, ms) => { const end = performance.now() + ms; for (;;) { const v = check(); if (v) return v; if (performance.now() > end) throw new Error("timed out waiting for " + what); await frame(); } };
`;

const wrap = (body) => prelude + body;

/** Whether the signed-in workspace is up (its main navigation shows). */
export const ready = wrap(`return !!document.querySelector('nav[aria-label="Main navigation"]');`);

/**
 * Navigates inside the page (as a link does) to `path` and waits until `selector` matches at least
 * `count` elements; the time from the navigation to the paint after that.
 */
export const navigate = wrap(`
  const [path, selector, count] = args;
  const t0 = performance.now();
  history.pushState(null, "", path);
  dispatchEvent(new PopStateEvent("popstate", { state: null }));
  await until(selector, () => document.querySelectorAll(selector).length >= count, 30000);
  const t1 = await painted();
  return t1 - t0;
`);

/**
 * The nearest scrolling ancestor of `selector`'s first match: scrolled top to bottom, one step a
 * frame, for at most 30 s (a slow page is measured over the part it got through).
 */
export const scroll = wrap(`
  const [selector, step] = args;
  const first = document.querySelector(selector);
  if (!first) throw new Error("nothing matches " + selector);
  let el = first.parentElement;
  while (el && !(el.scrollHeight > el.clientHeight + 1 && /(auto|scroll)/.test(getComputedStyle(el).overflowY))) el = el.parentElement;
  el = el || document.scrollingElement;
  el.scrollTop = 0;
  await frame(); await frame();
  const deltas = [];
  let last = await frame();
  let still = 0;
  const end = performance.now() + 30000;
  for (let i = 0; i < 4000 && still < 3 && performance.now() < end; i++) {
    const before = el.scrollTop;
    el.scrollTop = before + step;
    const now = await frame();
    deltas.push(now - last);
    last = now;
    still = el.scrollTop === before ? still + 1 : 0;
  }
  return { worst: Math.max(...deltas), p95: pct(deltas, 95), frames: deltas.length, height: el.scrollHeight, reached: (el.scrollTop + el.clientHeight) / el.scrollHeight };
`);

/**
 * Types `count` characters into the editable `selector` with the editing command a key press runs,
 * one every ~30 ms: per key the time to the paint that shows it, and the time the page's own
 * handlers took before the browser could paint.
 */
export const typeInto = wrap(`
  const [selector, count] = args;
  const el = await until(selector, () => document.querySelector(selector), 20000);
  el.focus();
  if (el.isContentEditable) {
    const r = document.createRange(); r.selectNodeContents(el); r.collapse(false);
    const s = getSelection(); s.removeAllRanges(); s.addRange(r);
  } else if ("selectionStart" in el) {
    el.selectionStart = el.selectionEnd = el.value.length;
  }
  const text = "the patient describes a dull ache in the left knee ";
  const toPaint = [], handlers = [];
  for (let i = 0; i < count; i++) {
    await sleep(24 + (i % 7) * 2);
    const t0 = performance.now();
    document.execCommand("insertText", false, text[i % text.length]);
    handlers.push(performance.now() - t0);
    toPaint.push((await painted()) - t0);
  }
  return { p95: pct(toPaint, 95), worst: Math.max(...toPaint), median: pct(toPaint, 50), handlersP95: pct(handlers, 95) };
`);

/**
 * Watches the page's main thread: every 10 ms a timer notes how late it ran; a timer more than 50 ms
 * late means a task of more than 50 ms held the thread. Where the engine reports long tasks itself
 * they are counted too. Runs until `stopMonitor`.
 */
export const startMonitor = wrap(`
  const m = { gaps: [], native: [], stop: null };
  let last = performance.now();
  const timer = setInterval(() => { const n = performance.now(); if (n - last > 60) m.gaps.push(n - last - 10); last = n; }, 10);
  let observer = null;
  try {
    if ((PerformanceObserver.supportedEntryTypes || []).includes("longtask")) {
      observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) m.native.push(e.duration); });
      observer.observe({ type: "longtask" });
    }
  } catch { observer = null; }
  m.stop = () => { clearInterval(timer); observer && observer.disconnect(); };
  m.nativeSupported = !!observer;
  window.__pageScaleMonitor = m;
  return true;
`);

export const stopMonitor = wrap(`
  const m = window.__pageScaleMonitor;
  m.stop();
  delete window.__pageScaleMonitor;
  return { longTasks: m.gaps.length, worst: m.gaps.length ? Math.max(...m.gaps) : 0, native: m.nativeSupported ? m.native.length : null };
`);

/** How many elements match `selector`. */
export const count = wrap(`return document.querySelectorAll(args[0]).length;`);

/** Clicks the button (or labelled control) whose accessible text is `name`. */
export const clickNamed = wrap(`
  const [name, role] = args;
  const all = [...document.querySelectorAll(role === "checkbox" ? "input[type=checkbox],[role=checkbox],label" : "button,[role=button],[role=tab],a")];
  const el = await until(name, () => all.concat([...document.querySelectorAll("button,[role=button],[role=tab],a,label")]).find((e) => (e.getAttribute("aria-label") || e.textContent || "").trim() === name), 20000);
  el.click();
  return true;
`);

/** Whether the page shows `text`. */
export const hasText = wrap(`return (document.body?.innerText ?? "").includes(args[0]);`);

/** Lets a freshly loaded page settle: `args[0]` ms, then two frames. */
export const settle = wrap(`await sleep(args[0] ?? 400); await frame(); await frame(); return true;`);
