import { describe, expect, it } from "vitest";
import { externalHttpUrl, sanitizeHtml } from "../../src/ui/safeContent";

describe("service content", () => {
  it("KeepsTextMarkupAndDropsScriptsHandlersAndStyles", () => {
    const html = sanitizeHtml(
      '<p onclick="x()">Hi <b>there</b><script>alert(1)</script><img src=x onerror=alert(1)><style>*{}</style>' +
        '<a href="javascript:alert(1)">j</a><a href="https://ok.test/">k</a><iframe src="https://x"></iframe></p>',
    );
    expect(html).toBe('<p>Hi <b>there</b><a>j</a><a href="https://ok.test/">k</a></p>');
  });

  it("KeepsATableCellsSpanAndAlignment", () => {
    expect(sanitizeHtml('<table><tbody><tr><td colspan="2" rowspan="3" align="right" style="color:red" onclick="x()">a</td></tr></tbody></table>')).toBe(
      '<table><tbody><tr><td colspan="2" rowspan="3" align="right">a</td></tr></tbody></table>',
    );
  });

  it.each([
    ["https://ok.test/a", "https://ok.test/a"],
    ["http://ok.test", "http://ok.test/"],
    ["file:///etc/passwd", null],
    ["javascript:alert(1)", null],
    ["ms-settings:privacy", null],
    ["/relative", null],
    [null, null],
  ])("opens %s externally as %s", (href, url) => expect(externalHttpUrl(href)).toBe(url));
});
