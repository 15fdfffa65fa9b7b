import { describe, expect, it } from "vitest";
import { decodeCsv, maxCsvBytes, parseCsv, readCsvFile, reviewImport, slugOf } from "../../src/settings/csvImport";

const header = "name,url,username,password";
const review = (text: string, existing = []) => reviewImport(parseCsv(text), existing);

describe("hostile password-manager exports", () => {
  const bytes = (text: string) => new TextEncoder().encode(text);
  // Each file as a password manager or a hand edit might leave it: what must come out, or the refusal.
  it.each([
    ["a byte-order mark before the header", "\ufeffname,url,username,password\nA,https://a.test,u,p", [["name", "url", "username", "password"], ["A", "https://a.test", "u", "p"]]],
    ["a password with a comma, quotes and a line break", 'n,u,x,"p,""q""\nr"\n', [["n", "u", "x", 'p,"q"\nr']]],
    ["a CRLF inside a quoted field", '"a\r\nb",c\r\n', [["a\r\nb", "c"]]],
    ["spaces around a password kept exactly", "n,u,x, p@ss \n", [["n", "u", "x", " p@ss "]]],
    ["an empty quoted password", 'n,u,x,""', [["n", "u", "x", ""]]],
    ["old Mac line endings", "a,b\rc,d", [["a", "b"], ["c", "d"]]],
    ["a quote in the middle of a bare field", 'n,u,x,ab"c"', "Invalid CSV quoting. Export the file again."],
    ["text after a closing quote", 'n,u,x,"ab"c', "Invalid CSV quoting. Export the file again."],
    ["a quoted field never closed", 'n,u,x,"abc\nnext,row', "The CSV has an unfinished quoted field. Export the file again."],
    ["Latin-1 bytes", new Uint8Array([0x6e, 0x2c, 0xe9]), "Choose a UTF-8 CSV. Export it again so passwords are preserved exactly."],
  ] as const)("%s", (_name, file, expected) => {
    const read = () => parseCsv(decodeCsv(typeof file === "string" ? bytes(file) : file));
    if (typeof expected === "string") expect(read).toThrow(expected);
    else expect(read()).toEqual(expected);
  });
});

describe("csv parsing", () => {
  it.each([
    ["a,b\nc,d", [["a", "b"], ["c", "d"]]],
    ["a,b\r\nc,d\r\n", [["a", "b"], ["c", "d"]]],
    ["a,b\rc,d\r", [["a", "b"], ["c", "d"]]],
    ['"x, ""quoted"" y",z', [['x, "quoted" y', "z"]]],
    ['"line\nbreak",,""', [["line\nbreak", "", ""]]],
    ["a,b\n\nc,d", [["a", "b"], [""], ["c", "d"]]],
  ])("%j", (text, rows) => {
    expect(parseCsv(text)).toEqual(rows);
  });

  it.each([
    ['ab"c",d', "Invalid CSV quoting. Export the file again."],
    ['"abc"d,e', "Invalid CSV quoting. Export the file again."],
    ['a,"open\n', "The CSV has an unfinished quoted field. Export the file again."],
    [Array(65).fill("x").join(","), "Choose a CSV with at most 64 columns."],
    ["h\n" + "r\n".repeat(20_001), "Choose a CSV with at most 20,000 account rows."],
  ])("refuses %#", (text, message) => {
    expect(() => parseCsv(text)).toThrow(message);
  });

  it("AcceptsExactly20000AccountRowsAnd64Columns", () => {
    expect(parseCsv("h\n" + "r\n".repeat(20_000))).toHaveLength(20_001);
    expect(parseCsv(Array(64).fill("x").join(","))[0]).toHaveLength(64);
  });
});

describe("csv file", () => {
  it("RefusesAFileOfExactlyFiveMebibytes", async () => {
    await expect(readCsvFile(new Blob([new Uint8Array(maxCsvBytes)]))).rejects.toThrow("Choose a CSV smaller than 5 MB.");
    await expect(readCsvFile(new Blob([new Uint8Array(maxCsvBytes - 1).fill(0x61)]))).resolves.toHaveLength(maxCsvBytes - 1);
  });

  it("DropsAByteOrderMarkAndRefusesTextThatIsNotUtf8", () => {
    expect(decodeCsv(new Uint8Array([0xef, 0xbb, 0xbf, 0x61]))).toBe("a");
    expect(() => decodeCsv(new Uint8Array([0x61, 0xff, 0x62]))).toThrow(
      "Choose a UTF-8 CSV. Export it again so passwords are preserved exactly.",
    );
  });
});

describe("import review", () => {
  it.each([
    ["url,website,username,password", "The CSV has ambiguous columns. Export it again with one website, username and password column."],
    ["name,url,password", "This CSV needs website, username and password columns from a supported password-manager export."],
  ])("refuses the header %s", (head, message) => {
    expect(() => review(head + "\n")).toThrow(message);
  });

  it("SortsRowsIntoReadyDuplicateAndInvalid", () => {
    const text = [
      "Title,Login_URI,Login_Username,Login_Password,Type",
      "Portal,https://portal.test/login, ada ,p@ss ,login",
      "Portal again,https://portal.test/other,ada,x,login",
      "Card,,,,card",
      ",,,,",
      "Plain,http://plain.test,ada,x,login",
      "Creds,https://bob:pw@creds.test,ada,x,login",
      "No user,https://nouser.test,  ,x,login",
      "No pw,https://nopw.test,ada,,login",
      "Long row,https://short.test,ada,x,login,extra",
      "Bad,not a url,ada,x,login",
      `Long,https://long.test/${"a".repeat(1000)},ada,x,login`,
      `Long user,https://lu.test,${"u".repeat(256)},x,login`,
      ",https://noname.test/x,grace,y,login",
    ].join("\n");
    const summary = review(text);
    expect(summary.ready).toEqual([
      { label: "Portal", url: "https://portal.test/login", username: "ada", password: "p@ss " },
      { label: "noname.test", url: "https://noname.test/x", username: "grace", password: "y" },
    ]);
    expect(summary.skipped).toBe(2);
    expect(summary.invalid).toBe(8);
  });

  it("CountsAnExistingLoginAsDuplicateAndNumbersTakenNames", () => {
    const existing = [{ url: "https://emis.test/a", username: "ada", slug: "emis", label: "EMIS" }];
    const text = [header, "EMIS,https://emis.test/b,ada,x", "EMIS,https://emis.test/b,grace,x", "EMIS!,https://other.test,ada,x"].join("\n");
    const summary = review(text, existing as never);
    expect(summary.skipped).toBe(1);
    expect(summary.ready.map((r) => r.label)).toEqual(["EMIS 2", "EMIS! 3"]);
  });

  it.each([
    ["EMIS Web (Live)", "emis-web-live"],
    ["  ---  ", "site"],
    ["Ünïcode", "n-code"],
    ["x".repeat(70), "x".repeat(60)],
  ])("the slug of %s is %s", (label, slug) => {
    expect(slugOf(label)).toBe(slug);
  });
});
