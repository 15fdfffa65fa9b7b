import { formatRecordTime } from "../ui/format";
import { humanWords } from "../ui/labels";

const isoTime = /^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}.*)?$/;

function Value({ value }: { value: unknown }) {
  if (value === null || value === undefined || value === "") return <span className="muted">Not given</span>;
  if (typeof value === "boolean") return <>{value ? "Yes" : "No"}</>;
  if (typeof value === "number") return <>{String(value)}</>;
  if (typeof value === "string") return <>{isoTime.test(value.trim()) ? formatRecordTime(value) : value}</>;
  if (Array.isArray(value)) {
    if (!value.length) return <span className="muted">None</span>;
    return (
      <ul className="br-output-list">
        {value.map((v, i) => (
          <li key={i}>
            <Value value={v} />
          </li>
        ))}
      </ul>
    );
  }
  return <Fields record={value as Record<string, unknown>} />;
}

function Fields({ record }: { record: Record<string, unknown> }) {
  const entries = Object.entries(record);
  if (!entries.length) return <span className="muted">None</span>;
  return (
    <dl className="br-output">
      {entries.map(([k, v]) => (
        <div key={k}>
          <dt className="small muted">{humanWords(k)}</dt>
          <dd className="small">
            <Value value={v} />
          </dd>
        </div>
      ))}
    </dl>
  );
}

/**
 * A record from the service as a clinician reads it: each field under its name, lists as lists,
 * times in the clinic's form; never its JSON. A blood review's stage output, an approval's detail.
 */
export function RecordFields({ record, className = "payload" }: { record: unknown; className?: string }) {
  return (
    <div className={className}>
      <Value value={record} />
    </div>
  );
}

export const StageOutput = ({ output }: { output: unknown }) => <RecordFields record={output} />;
