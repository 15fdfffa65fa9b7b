import { Fragment, type ReactNode } from "react";
import { Lexer, type Token, type Tokens } from "marked";
import { externalHttpUrl, openLinkExternally } from "../ui/safeContent";

/**
 * Answers as GitHub-flavoured markdown, read by the same parser as clinical notes. The parse tree is
 * turned into React elements, never HTML, so nothing the service writes can become markup; the one
 * tag it knows is <cite>, handed to `renderCite`. Other HTML shows as the text it is.
 */
export interface MarkdownOptions {
  renderCite(numbers: number[], key: string): ReactNode;
}

export function parseTokens(source: string): Token[] {
  return Lexer.lex(source.replace(/\r\n?/g, "\n"), { gfm: true, breaks: true });
}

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

const citeOpen = /^<cite>$/i;
const citeClose = /^<\/cite>$/i;

function inline(tokens: Token[] | undefined, options: MarkdownOptions, keyBase: string): ReactNode[] {
  const out: ReactNode[] = [];
  const list = tokens ?? [];
  for (let i = 0; i < list.length; i++) {
    const t = list[i];
    const key = `${keyBase}.${i}`;
    switch (t.type) {
      case "text":
      case "escape": {
        const text = t as Tokens.Text;
        out.push(text.tokens?.length ? <Fragment key={key}>{inline(text.tokens, options, key)}</Fragment> : text.text);
        break;
      }
      case "strong":
        out.push(<strong key={key}>{inline((t as Tokens.Strong).tokens, options, key)}</strong>);
        break;
      case "em":
        out.push(<em key={key}>{inline((t as Tokens.Em).tokens, options, key)}</em>);
        break;
      case "del":
        out.push(<s key={key}>{inline((t as Tokens.Del).tokens, options, key)}</s>);
        break;
      case "codespan":
        out.push(<code key={key}>{(t as Tokens.Codespan).text}</code>);
        break;
      case "br":
        out.push(<br key={key} />);
        break;
      case "link":
        out.push(
          <Link key={key} href={(t as Tokens.Link).href}>
            {inline((t as Tokens.Link).tokens, options, key)}
          </Link>,
        );
        break;
      case "image":
        // Pictures from an answer are not fetched; their description stands in.
        out.push((t as Tokens.Image).text);
        break;
      case "html": {
        const raw = (t as Tokens.HTML).raw.trim();
        if (citeOpen.test(raw)) {
          let j = i + 1;
          let inner = "";
          while (j < list.length && !(list[j].type === "html" && citeClose.test(list[j].raw.trim()))) inner += list[j++].raw;
          if (j < list.length) {
            out.push(<Fragment key={key}>{options.renderCite((inner.match(/\d+/g) ?? []).map(Number), key)}</Fragment>);
            i = j;
            break;
          }
        }
        out.push(t.raw);
        break;
      }
      default:
        out.push(t.raw);
    }
  }
  return out;
}

function blocks(tokens: Token[], options: MarkdownOptions, keyBase: string): ReactNode[] {
  return tokens.map((t, i) => {
    const k = `${keyBase}${i}`;
    switch (t.type) {
      case "heading": {
        const H = `h${Math.min((t as Tokens.Heading).depth + 2, 6)}` as "h3";
        return <H key={k}>{inline((t as Tokens.Heading).tokens, options, k)}</H>;
      }
      case "paragraph":
        return <p key={k}>{inline((t as Tokens.Paragraph).tokens, options, k)}</p>;
      case "text":
        return <Fragment key={k}>{inline((t as Tokens.Text).tokens ?? [t], options, k)}</Fragment>;
      case "code":
        return (
          <pre key={k}>
            <code>{(t as Tokens.Code).text}</code>
          </pre>
        );
      case "blockquote":
        return <blockquote key={k}>{blocks((t as Tokens.Blockquote).tokens, options, k + ".")}</blockquote>;
      case "list": {
        const l = t as Tokens.List;
        const items = l.items.map((item, j) => <li key={j}>{blocks(item.tokens, options, `${k}.${j}.`)}</li>);
        return l.ordered ? (
          <ol key={k} start={typeof l.start === "number" ? l.start : 1}>
            {items}
          </ol>
        ) : (
          <ul key={k}>{items}</ul>
        );
      }
      case "table": {
        const table = t as Tokens.Table;
        return (
          <div key={k} className="chat-table">
            <table>
              <thead>
                <tr>
                  {table.header.map((c, j) => (
                    <th key={j}>{inline(c.tokens, options, `${k}.h${j}`)}</th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {table.rows.map((r, j) => (
                  <tr key={j}>
                    {r.map((c, x) => (
                      <td key={x}>{inline(c.tokens, options, `${k}.${j}.${x}`)}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        );
      }
      case "hr":
        return <hr key={k} />;
      case "space":
        return null;
      case "html":
        // A block of HTML is shown as its text; a citation written on its own line still counts.
        return <p key={k}>{inline(Lexer.lexInline((t as Tokens.HTML).text), options, k)}</p>;
      default:
        return <p key={k}>{t.raw}</p>;
    }
  });
}

export function Markdown({ source, options }: { source: string; options: MarkdownOptions }) {
  return <>{blocks(parseTokens(source), options, "b")}</>;
}
