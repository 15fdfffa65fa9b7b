import { Fragment, type ReactNode } from "react";
import { externalHttpUrl, openLinkExternally } from "../ui/safeContent";

/**
 * A small markdown renderer for answers. It builds React elements, never HTML, so nothing the
 * service writes can become markup; the one tag it knows is <cite>, handed to `renderCite`.
 */
export interface MarkdownOptions {
  renderCite(numbers: number[], key: string): ReactNode;
}

type Block =
  | { kind: "heading"; level: number; text: string }
  | { kind: "paragraph"; text: string }
  | { kind: "code"; text: string }
  | { kind: "quote"; lines: string[] }
  | { kind: "list"; ordered: boolean; start: number; items: string[] }
  | { kind: "table"; head: string[]; rows: string[][] }
  | { kind: "rule" };

const listItem = /^\s*(?:([-*+])|(\d+)[.)])\s+(.*)$/;
const tableRow = /^\s*\|.*\|\s*$/;
const tableRule = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/;

const cells = (line: string) =>
  line
    .trim()
    .replace(/^\|/, "")
    .replace(/\|$/, "")
    .split("|")
    .map((c) => c.trim());

export function parseBlocks(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      i++;
      continue;
    }
    const fence = line.match(/^\s*(```|~~~)/);
    if (fence) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence[1])) body.push(lines[i++]);
      i++;
      blocks.push({ kind: "code", text: body.join("\n") });
      continue;
    }
    const heading = line.match(/^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/);
    if (heading) {
      blocks.push({ kind: "heading", level: heading[1].length, text: heading[2] });
      i++;
      continue;
    }
    if (/^\s{0,3}([-*_])(\s*\1){2,}\s*$/.test(line)) {
      blocks.push({ kind: "rule" });
      i++;
      continue;
    }
    if (/^\s*>/.test(line)) {
      const quoted: string[] = [];
      while (i < lines.length && /^\s*>/.test(lines[i])) quoted.push(lines[i++].replace(/^\s*>\s?/, ""));
      blocks.push({ kind: "quote", lines: quoted });
      continue;
    }
    if (tableRow.test(line) && i + 1 < lines.length && tableRule.test(lines[i + 1])) {
      const head = cells(line);
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && tableRow.test(lines[i])) rows.push(cells(lines[i++]));
      blocks.push({ kind: "table", head, rows });
      continue;
    }
    const first = line.match(listItem);
    if (first) {
      const ordered = !!first[2];
      const items: string[] = [];
      while (i < lines.length) {
        const m = lines[i].match(listItem);
        if (m && !!m[2] === ordered) {
          items.push(m[3]);
          i++;
        } else if (lines[i].trim() && /^\s+/.test(lines[i]) && items.length) {
          items[items.length - 1] += " " + lines[i].trim();
          i++;
        } else break;
      }
      blocks.push({ kind: "list", ordered, start: ordered ? Number(first[2]) : 1, items });
      continue;
    }
    const para: string[] = [];
    while (
      i < lines.length &&
      lines[i].trim() &&
      !/^\s*(```|~~~|#{1,6}\s|>)/.test(lines[i]) &&
      !listItem.test(lines[i]) &&
      !(tableRow.test(lines[i]) && i + 1 < lines.length && tableRule.test(lines[i + 1]))
    )
      para.push(lines[i++]);
    blocks.push({ kind: "paragraph", text: para.join("\n") });
  }
  return blocks;
}

const inlinePattern =
  /(`+)([\s\S]*?)\1|<cite>([\s\S]*?)<\/cite>|\*\*([\s\S]+?)\*\*|__([\s\S]+?)__|\*([^*\s][^*]*?)\*|(?<![\w])_([^_\s][^_]*?)_(?![\w])|\[([^\]]+)\]\(([^)\s]+)(?:\s+"[^"]*")?\)|(https?:\/\/[^\s<)]+)|\n/g;

function Link({ href, children }: { href: string; children: ReactNode }) {
  // Only web addresses become links; anything else stays the text it was.
  const url = externalHttpUrl(href);
  if (!url) return <>{children}</>;
  return (
    <a
      href={url}
      target="_blank"
      rel="noreferrer"
      onClick={(e) => {
        e.preventDefault();
        openLinkExternally(url);
      }}
    >
      {children}
    </a>
  );
}

export function renderInline(text: string, options: MarkdownOptions, keyBase = "i"): ReactNode[] {
  const out: ReactNode[] = [];
  let last = 0;
  let n = 0;
  for (const m of text.matchAll(inlinePattern)) {
    const at = m.index ?? 0;
    if (at > last) out.push(text.slice(last, at));
    const key = `${keyBase}.${n++}`;
    if (m[1]) out.push(<code key={key}>{m[2]}</code>);
    else if (m[3] !== undefined) out.push(<Fragment key={key}>{options.renderCite((m[3].match(/\d+/g) ?? []).map(Number), key)}</Fragment>);
    else if (m[4] !== undefined || m[5] !== undefined) out.push(<strong key={key}>{renderInline(m[4] ?? m[5], options, key)}</strong>);
    else if (m[6] !== undefined || m[7] !== undefined) out.push(<em key={key}>{renderInline(m[6] ?? m[7], options, key)}</em>);
    else if (m[8] !== undefined) out.push(<Link key={key} href={m[9]}>{renderInline(m[8], options, key)}</Link>);
    else if (m[10]) out.push(<Link key={key} href={m[10]}>{m[10]}</Link>);
    else out.push(<br key={key} />);
    last = at + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

export function Markdown({ source, options }: { source: string; options: MarkdownOptions }) {
  const blocks = parseBlocks(source);
  return (
    <>
      {blocks.map((b, i) => {
        const k = `b${i}`;
        switch (b.kind) {
          case "heading": {
            const H = `h${Math.min(b.level + 2, 6)}` as "h3";
            return <H key={k}>{renderInline(b.text, options, k)}</H>;
          }
          case "paragraph":
            return <p key={k}>{renderInline(b.text, options, k)}</p>;
          case "code":
            return (
              <pre key={k}>
                <code>{b.text}</code>
              </pre>
            );
          case "quote":
            return (
              <blockquote key={k}>
                <Markdown source={b.lines.join("\n")} options={options} />
              </blockquote>
            );
          case "list": {
            const items = b.items.map((item, j) => <li key={j}>{renderInline(item, options, `${k}.${j}`)}</li>);
            return b.ordered ? (
              <ol key={k} start={b.start}>
                {items}
              </ol>
            ) : (
              <ul key={k}>{items}</ul>
            );
          }
          case "table":
            return (
              <div key={k} className="chat-table">
                <table>
                  <thead>
                    <tr>
                      {b.head.map((c, j) => (
                        <th key={j}>{renderInline(c, options, `${k}.h${j}`)}</th>
                      ))}
                    </tr>
                  </thead>
                  <tbody>
                    {b.rows.map((r, j) => (
                      <tr key={j}>
                        {r.map((c, x) => (
                          <td key={x}>{renderInline(c, options, `${k}.${j}.${x}`)}</td>
                        ))}
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            );
          case "rule":
            return <hr key={k} />;
        }
      })}
    </>
  );
}
