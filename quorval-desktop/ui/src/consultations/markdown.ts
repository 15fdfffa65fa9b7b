// A small markdown dialect for clinical notes: headings, lists, emphasis, strike-through and links.

const escapeHtml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

function inline(text: string): string {
  let t = escapeHtml(text);
  t = t.replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, (_m, label: string, href: string) =>
    /^(https?:|mailto:)/i.test(href) ? `<a href="${href}">${label}</a>` : label,
  );
  t = t.replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>");
  t = t.replace(/__(.+?)__/g, "<strong>$1</strong>");
  t = t.replace(/(^|[^*])\*(?!\s)(.+?)\*(?!\*)/g, "$1<em>$2</em>");
  t = t.replace(/~~(.+?)~~/g, "<s>$1</s>");
  return t;
}

/** Markdown to HTML; single line breaks inside a paragraph stay breaks. */
export function markdownToHtml(md: string): string {
  const lines = md.replace(/\r\n?/g, "\n").split("\n");
  const out: string[] = [];
  let para: string[] = [];
  let list: { tag: "ul" | "ol"; items: string[] } | null = null;
  const flushPara = () => {
    if (para.length) out.push(`<p>${para.map(inline).join("<br>")}</p>`);
    para = [];
  };
  const flushList = () => {
    if (list) out.push(`<${list.tag}>${list.items.map((i) => `<li>${inline(i)}</li>`).join("")}</${list.tag}>`);
    list = null;
  };
  for (const line of lines) {
    const heading = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line);
    const bullet = /^\s*[-*+]\s+(.*)$/.exec(line);
    const numbered = /^\s*\d+[.)]\s+(.*)$/.exec(line);
    if (heading) {
      flushPara();
      flushList();
      const level = heading[1].length;
      out.push(`<h${level}>${inline(heading[2])}</h${level}>`);
    } else if (bullet || numbered) {
      flushPara();
      const tag = bullet ? "ul" : "ol";
      if (list && list.tag !== tag) flushList();
      list ??= { tag, items: [] };
      list.items.push((bullet ?? numbered)![1]);
    } else if (!line.trim()) {
      flushPara();
      flushList();
    } else {
      flushList();
      para.push(line);
    }
  }
  flushPara();
  flushList();
  return out.join("");
}

function inlineMd(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return (node.textContent ?? "").replace(/\u00a0/g, " ");
  if (node.nodeType !== Node.ELEMENT_NODE) return "";
  const el = node as HTMLElement;
  const inner = () => [...el.childNodes].map(inlineMd).join("");
  switch (el.tagName) {
    case "STRONG":
    case "B":
      return wrap(inner(), "**");
    case "EM":
    case "I":
      return wrap(inner(), "*");
    case "S":
    case "DEL":
    case "STRIKE":
      return wrap(inner(), "~~");
    case "BR":
      return "\n";
    case "A": {
      const href = el.getAttribute("href");
      return href ? `[${inner()}](${href})` : inner();
    }
    default:
      return inner();
  }
}

// Marks hug their text: "** bold **" would not read back as bold.
function wrap(text: string, mark: string): string {
  const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(text)!;
  return m[2] ? `${m[1]}${mark}${m[2]}${mark}${m[3]}` : text;
}

function listMd(el: HTMLElement, ordered: boolean): string {
  return [...el.children]
    .filter((c) => c.tagName === "LI")
    .map((li, i) => `${ordered ? `${i + 1}.` : "-"} ${inlineMd(li).trim().replace(/\n/g, " ")}`)
    .join("\n");
}

/** HTML of the editor back to markdown: ATX headings, "-" bullets, "*" emphasis. */
export function htmlToMarkdown(html: string): string {
  const root = document.createElement("div");
  root.innerHTML = html;
  const blocks: string[] = [];
  let loose: string[] = [];
  const flushLoose = () => {
    const text = loose.join("").trim();
    if (text) blocks.push(text);
    loose = [];
  };
  for (const node of [...root.childNodes]) {
    const tag = node.nodeType === Node.ELEMENT_NODE ? (node as HTMLElement).tagName : "";
    const h = /^H([1-6])$/.exec(tag);
    if (h) {
      flushLoose();
      blocks.push(`${"#".repeat(Number(h[1]))} ${inlineMd(node).trim()}`);
    } else if (tag === "UL" || tag === "OL") {
      flushLoose();
      blocks.push(listMd(node as HTMLElement, tag === "OL"));
    } else if (tag === "P" || tag === "DIV" || tag === "BLOCKQUOTE") {
      flushLoose();
      const text = inlineMd(node).trim();
      if (text) blocks.push(text);
    } else {
      loose.push(inlineMd(node));
    }
  }
  flushLoose();
  return blocks.join("\n\n");
}
