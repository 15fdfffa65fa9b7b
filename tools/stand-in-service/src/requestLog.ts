// One line per request on stderr, the same as a JSON line in the log file, and the whole list for
// the control endpoint. Only the method, the path and what became of the request are written: no
// header and no body, so no credential reaches a log.
import { writeSync } from "node:fs";

export interface LogEntry {
  at: string;
  method: string;
  path: string;
  status: number;
  ms: number;
  /** Why a request was refused, or what it did. */
  note?: string;
}

const kept = 20000;

export class RequestLog {
  readonly entries: LogEntry[] = [];

  constructor(private readonly fd: number) {}

  add(entry: Omit<LogEntry, "at">): void {
    const full: LogEntry = { at: new Date().toISOString(), ...entry };
    if (this.entries.length >= kept) this.entries.splice(0, this.entries.length - kept + 1);
    this.entries.push(full);
    const note = full.note ? ` — ${full.note}` : "";
    process.stderr.write(`stand-in: ${full.method} ${full.path} ${full.status} ${full.ms}ms${note}\n`);
    try {
      writeSync(this.fd, JSON.stringify(full) + "\n");
    } catch (error) {
      process.stderr.write(`stand-in: the log file could not be written: ${String(error)}\n`);
    }
  }
}
