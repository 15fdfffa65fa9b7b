import { describe, expect, it } from "vitest";
import { EventStreamParser, JsonLineSplitter, frameValues, type EventFrame } from "../../src/api/eventStream";

function parseAll(chunks: string[], jsonLines = false) {
  const frames: EventFrame[] = [];
  const comments: string[] = [];
  const retries: number[] = [];
  const p = new EventStreamParser(
    { onFrame: (f) => frames.push(f), onComment: (c) => comments.push(c), onRetry: (r) => retries.push(r) },
    jsonLines,
  );
  for (const c of chunks) p.feed(c);
  return { frames, comments, retries, lastEventId: p.lastEventId };
}

const stream =
  "\uFEFF: hello\r\n" +
  "event: update\r\n" +
  "data: {\"a\":\r\n" +
  "data: 1}\r\n" +
  "id: 7\r\n" +
  "\r\n" +
  "retry: 1500\n" +
  "retry: 1x\n" +
  "data\n" +
  "\n" +
  "id: bad\u0000id\n" +
  "data:plain\r" +
  "\r" +
  '  {"bare": true}\n' +
  "event: lonely\n" +
  "\n" +
  "data: tail\n\n";

describe("EventStreamParser", () => {
  const whole = parseAll([stream], true);

  it("ParsesFieldsCommentsRetryAndBareJsonLines", () => {
    expect(whole.frames).toEqual([
      { event: "update", data: '{"a":\n1}', id: "7" },
      { event: "message", data: "" },
      { event: "message", data: "plain" },
      { event: "message", data: '{"bare": true}' },
      { event: "message", data: "tail" },
    ]);
    expect(whole.comments).toEqual(["hello"]);
    expect(whole.retries).toEqual([1500]);
    expect(whole.lastEventId).toBe("7");
  });

  it("GivesTheSameFramesWhereverTheStreamIsSplit", () => {
    for (let i = 0; i <= stream.length; i++) {
      const split = parseAll([stream.slice(0, i), stream.slice(i)], true);
      expect(split, `split at ${i}`).toEqual(whole);
    }
  });

  it("GivesTheSameFramesFedOneCharacterAtATime", () => {
    expect(parseAll([...stream], true)).toEqual(whole);
  });

  it("TreatsBareJsonAsFieldsOutsideJsonLinesMode", () => {
    expect(parseAll(['{"x":1}\n\n']).frames).toEqual([]);
  });

  it("DropsOnlyTheByteOrderMarkOfTheFirstChunk", () => {
    expect(parseAll(["data: a\n\n", "\uFEFFdata: b\n\n"]).frames.map((f) => f.data)).toEqual(["a"]);
  });
});

describe("frame data", () => {
  it.each([
    ['{"a":1}', [{ a: 1 }]],
    ['{"a":\n1}', [{ a: 1 }]],
    ['{"a":1}\n{"b":2}', [{ a: 1 }, { b: 2 }]],
    ['{"a":1}\nnope', [{ a: 1 }]],
    ["nope", []],
  ])("%j", (data, values) => {
    expect(frameValues(data)).toEqual(values);
  });
});

describe("line-delimited JSON", () => {
  it("DeliversCompleteLinesAtEverySplit", () => {
    const text = 'data: {"a":1}\n\n  {"b":2}  \nnot json\n[3]\n{"unfinished"';
    for (let i = 0; i <= text.length; i++) {
      const out: unknown[] = [];
      const s = new JsonLineSplitter((v) => out.push(v));
      s.feed(text.slice(0, i));
      s.feed(text.slice(i));
      expect(out, `split at ${i}`).toEqual([{ a: 1 }, { b: 2 }, [3]]);
    }
  });
});
