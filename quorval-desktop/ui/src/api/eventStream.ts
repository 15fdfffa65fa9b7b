export interface EventFrame {
  event: string;
  data: string;
  id?: string;
}

export interface EventStreamSink {
  onFrame(frame: EventFrame): void;
  onComment?(text: string): void;
  onRetry?(ms: number): void;
}

/** Server-sent events, plus bare JSON lines (each its own "message" frame) in JSON-lines mode. */
export class EventStreamParser {
  private buffer = "";
  private eventName = "";
  private data = "";
  private pendingId: string | undefined;
  private started = false;
  private lastChunkEndedWithCR = false;
  lastEventId = "";

  constructor(
    private readonly sink: EventStreamSink,
    private readonly jsonLines = false,
  ) {}

  feed(chunk: string): void {
    if (chunk === "") return;
    if (!this.started) {
      this.started = true;
      if (chunk.charCodeAt(0) === 0xfeff) chunk = chunk.slice(1);
    }
    if (this.lastChunkEndedWithCR && chunk.startsWith("\n")) chunk = chunk.slice(1);
    this.lastChunkEndedWithCR = chunk.endsWith("\r");
    this.buffer += chunk;
    let start = 0;
    for (let i = 0; i < this.buffer.length; i++) {
      const c = this.buffer[i];
      if (c !== "\n" && c !== "\r") continue;
      // A CR at the very end may be the first half of CRLF; the next chunk drops its LF.
      const line = this.buffer.slice(start, i);
      if (c === "\r" && this.buffer[i + 1] === "\n") i++;
      start = i + 1;
      this.line(line);
    }
    this.buffer = this.buffer.slice(start);
  }

  private line(line: string): void {
    if (line === "") {
      this.dispatch();
      return;
    }
    if (line.startsWith(":")) {
      this.sink.onComment?.(line.slice(1).replace(/^ +/, ""));
      return;
    }
    if (this.jsonLines) {
      const trimmed = line.trimStart();
      if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
        this.sink.onFrame({ event: "message", data: line.trim() });
        return;
      }
    }
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    switch (field) {
      case "event":
        this.eventName = value;
        break;
      case "data":
        this.data += value + "\n";
        break;
      case "id":
        if (!value.includes("\0")) {
          this.pendingId = value;
          this.lastEventId = value;
        }
        break;
      case "retry":
        if (/^\d+$/.test(value)) this.sink.onRetry?.(Number(value));
        break;
      default:
        break;
    }
  }

  private dispatch(): void {
    const id = this.pendingId;
    this.pendingId = undefined;
    if (this.data === "") {
      this.eventName = "";
      return;
    }
    const frame: EventFrame = { event: this.eventName || "message", data: this.data.slice(0, -1) };
    if (id !== undefined) frame.id = id;
    this.eventName = "";
    this.data = "";
    this.sink.onFrame(frame);
  }
}

/** A frame's data as JSON values: the whole data, else each line that parses. */
export function frameValues(data: string): unknown[] {
  try {
    return [JSON.parse(data)];
  } catch {
    if (!data.includes("\n")) return [];
    const values: unknown[] = [];
    for (const line of data.split("\n")) {
      try {
        values.push(JSON.parse(line));
      } catch {
        // a line that is not JSON is dropped
      }
    }
    return values;
  }
}

/** Line-delimited JSON: complete lines only; the unfinished last piece waits for more text. */
export class JsonLineSplitter {
  private buffer = "";
  constructor(private readonly onJson: (value: unknown) => void) {}

  feed(text: string): void {
    this.buffer += text;
    const pieces = this.buffer.split("\n");
    this.buffer = pieces.pop() ?? "";
    for (const piece of pieces) this.line(piece);
  }

  private line(raw: string): void {
    const line = raw.replace(/^data:\s*/, "").trim();
    if (!line) return;
    let value: unknown;
    try {
      value = JSON.parse(line);
    } catch {
      return;
    }
    this.onJson(value);
  }
}
