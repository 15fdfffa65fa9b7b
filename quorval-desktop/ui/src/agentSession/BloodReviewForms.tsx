import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api/client";
import { Field } from "../ui/Field";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import {
  autoQuantity,
  dosageChoices,
  durationChoices,
  durationDays,
  frequencyChoices,
  routeOptions,
  taskCategories,
} from "./bloodReviewRules";
import { type Json, enc, str, obj, list, Dialog, Choice } from "./bloodReviewParts";

export function PrescriptionForm({ base, onAdded, onClose }: { base: string; onAdded(): void; onClose(): void }) {
  const reference = useQuery({ queryKey: ["plavex-prescription-reference", base], queryFn: () => api.get<Json>(`${base}/prescription/reference`), retry: false });
  const routes = useMemo(() => routeOptions(reference.data?.routes), [reference.data]);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<Json[]>([]);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [medication, setMedication] = useState<{ id?: string; name: string } | null>(null);
  const [dosage, setDosage] = useState("");
  const [route, setRoute] = useState("Oral");
  const [frequency, setFrequency] = useState("");
  const [duration, setDuration] = useState("");
  const [override, setOverride] = useState(false);
  const [manual, setManual] = useState("");
  const [directions, setDirections] = useState("");
  const write = useClinicalWrite(`prescription:${base}`);
  const busy = write.busy;
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);
  const searchSeq = useRef(0);

  useEffect(() => {
    if (query.trim().length < 3 || medication?.name === query) {
      setResults([]);
      return;
    }
    const mine = ++searchSeq.current;
    const t = setTimeout(async () => {
      try {
        const reply = await api.get<Json>(`${base}/prescription/medications?q=${enc(query.trim())}`);
        if (mine !== searchSeq.current) return;
        setResults(list(reply.medications ?? reply.drugs));
        setSearchError(null);
      } catch {
        if (mine === searchSeq.current) setSearchError("Medication search is unavailable.");
      }
    }, 300);
    return () => clearTimeout(t);
  }, [query, base, medication]);

  const days = durationDays(duration);
  const counted = autoQuantity(frequency, duration);
  // A frequency that cannot be counted asks for the quantity instead of guessing one.
  const manualEntry = override || (counted === null && !!frequency.trim() && days > 0);
  const quantity = manualEntry ? Math.floor(Number(manual)) : (counted ?? 0);
  const ready = !!medication && !!dosage.trim() && !!route && !!frequency.trim() && days > 0 && Number.isFinite(quantity) && quantity > 0;

  const add = async () => {
    if (!medication || !ready) return;
    setMessage(null);
    const name = medication.name;
    const body = {
      type: "new",
      items: [
        {
          ...(medication.id ? { medication_id: medication.id } : {}),
          medication_name: name,
          dosage,
          route,
          frequency,
          duration_days: days,
          quantity,
          quantity_unit: "units",
          ...(directions.trim() ? { directions_for_use: directions.trim() } : {}),
        },
      ],
    };
    const done = await write.run((key) => api.post(`${base}/prescriptions`, body, { idempotencyKey: key }), undefined, body);
    // A press refused while the first is in flight says nothing; a failure keeps the form filled.
    if (done.status === "failed") setMessage({ text: "The prescription was not created.", failed: true });
    if (done.status !== "done") return;
    setMessage({ text: name + " added to the prescription.", failed: false });
    // A second press must not prescribe the same item again: the form starts over.
    setQuery("");
    setMedication(null);
    setDosage("");
    setRoute("Oral");
    setFrequency("");
    setDuration("");
    setOverride(false);
    setManual("");
    setDirections("");
    onAdded();
  };

  const choose = (m: Json) => {
    const name = str(m.display_name ?? m.full_name ?? m.name ?? m.brand_name);
    setMedication({ id: str(m.id) || undefined, name });
    setQuery(name);
    setRoute(str(m.route) ? str(m.route).charAt(0).toUpperCase() + str(m.route).slice(1) : "Oral");
    setResults([]);
  };

  return (
    <Dialog title="Add New Medicine" onClose={onClose}>
      <Field label="Medication">
        <input
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setMedication(null);
          }}
        />
      </Field>
      {searchError && <p className="error-text small">{searchError}</p>}
      {results.map((m, i) => (
        <button key={i} type="button" className="btn ghost small" onClick={() => choose(m)}>
          {[str(m.display_name ?? m.name), str(m.strength), str(m.form)].filter(Boolean).join(" · ")}
        </button>
      ))}
      {query.trim() && !medication && (
        <button type="button" className="btn ghost small" onClick={() => setMedication({ name: query.trim() })}>
          {"Use “" + query.trim() + "” without catalogue details"}
        </button>
      )}
      <Choice label="Dosage" value={dosage} options={dosageChoices} onChange={setDosage} />
      <Field label="Route">
        <select value={route} onChange={(e) => setRoute(e.target.value)}>
          {routes.map((r) => (
            <option key={r}>{r}</option>
          ))}
        </select>
      </Field>
      <Choice label="Frequency" value={frequency} options={frequencyChoices} onChange={setFrequency} />
      <Choice label="Duration" value={duration} options={durationChoices} onChange={setDuration} />
      <label className="row gap small">
        <input type="checkbox" style={{ width: "auto" }} checked={override} onChange={(e) => setOverride(e.target.checked)} />
        Manually override calculated quantity
      </label>
      {!override && manualEntry && <p className="small">Quorval can’t count doses for this frequency — enter the quantity.</p>}
      {manualEntry ? (
        <Field label="Quantity">
          <input type="number" min={1} value={manual} onChange={(e) => setManual(e.target.value)} />
        </Field>
      ) : (
        <p className="small">{counted === null ? "Quantity —" : "Quantity " + counted}</p>
      )}
      <p className="small muted">Auto quantity uses frequency × duration only (dose is not included).</p>
      <Field label="Directions">
        <textarea value={directions} onChange={(e) => setDirections(e.target.value)} />
      </Field>
      {message && <p className={message.failed ? "error-text small" : "small"}>{message.text}</p>}
      <button type="button" className="btn primary small" disabled={busy || !ready} aria-busy={busy} onClick={() => void add()}>
        {busy ? "Adding…" : "Add"}
      </button>
    </Dialog>
  );
}

export function TaskForm({ base, onCreated, onClose }: { base: string; onCreated(): void; onClose(): void }) {
  const options = useQuery({ queryKey: ["plavex-task-options", base], queryFn: () => api.get<Json>(`${base}/task-options`), retry: false });
  const [title, setTitle] = useState("");
  const [priority, setPriority] = useState("medium");
  const [status, setStatus] = useState("pending");
  const [category, setCategory] = useState("General");
  const [due, setDue] = useState("");
  const [reminder, setReminder] = useState("");
  const [search, setSearch] = useState("");
  const [assigned, setAssigned] = useState<string[]>([]);
  const [frequency, setFrequency] = useState("");
  const [interval, setIntervalValue] = useState(1);
  const [until, setUntil] = useState("");
  const [description, setDescription] = useState("");
  const [item, setItem] = useState("");
  const [checklist, setChecklist] = useState<string[]>([]);
  const [link, setLink] = useState(false);
  const write = useClinicalWrite(`task:${base}`);
  const busy = write.busy;
  const [message, setMessage] = useState<{ text: string; failed: boolean } | null>(null);

  if (options.isError)
    return (
      <Dialog title="Create New Task" onClose={onClose}>
        <p className="error-text small">Failed to load task options.</p>
      </Dialog>
    );
  const people = list(options.data?.assignees).filter((a) =>
    [a.name, a.specialization, a.email].some((v) => str(v).toLowerCase().includes(search.trim().toLowerCase())),
  );

  const create = async () => {
    if (!title.trim()) return;
    setMessage(null);
    const body = {
      title: title.trim(),
      description,
      priority,
      status,
      category,
      due_date: due || null,
      reminder_date: reminder || null,
      assigned_providers: assigned,
      recurrence_frequency: frequency || null,
      ...(frequency ? { recurrence_interval: Math.min(365, Math.max(1, interval)) } : {}),
      ...(frequency && until ? { recurrence_until: until } : {}),
      checklist_items: checklist,
      link_consultation: link,
    };
    // A retry of the same task after a lost reply carries the same key: the service makes it once.
    const done = await write.run((key) => api.post<Json>(`${base}/tasks`, body, { idempotencyKey: key }), undefined, body);
    if (done.status === "failed") setMessage({ text: "Task creation failed.", failed: true });
    if (done.status !== "done") return;
    setMessage({ text: "Task “" + str(obj(done.value?.task).title, body.title) + "” created.", failed: false });
    // A second press must not create the same task again: the form starts over.
    setTitle("");
    setDescription("");
    setChecklist([]);
    onCreated();
  };

  return (
    <Dialog title="Create New Task" onClose={onClose}>
      <input aria-label="Title" placeholder="Title" value={title} onChange={(e) => setTitle(e.target.value)} />
      <div className="row gap">
        <select aria-label="Priority" value={priority} onChange={(e) => setPriority(e.target.value)}>
          {["high", "medium", "low"].map((p) => (
            <option key={p}>{p}</option>
          ))}
        </select>
        <select aria-label="Status" value={status} onChange={(e) => setStatus(e.target.value)}>
          {["pending", "in_progress", "completed"].map((p) => (
            <option key={p}>{p}</option>
          ))}
        </select>
        <select aria-label="Category" value={category} onChange={(e) => setCategory(e.target.value)}>
          {taskCategories.map((c) => (
            <option key={c}>{c}</option>
          ))}
        </select>
      </div>
      <div className="row gap">
        <input type="date" aria-label="Due date" value={due} onChange={(e) => setDue(e.target.value)} />
        <input type="date" aria-label="Reminder date" value={reminder} onChange={(e) => setReminder(e.target.value)} />
      </div>
      <input aria-label="Find assignees" placeholder="Search by name, specialization or e-mail" value={search} onChange={(e) => setSearch(e.target.value)} />
      <div className="stack tight small">
        {people.map((p) => {
          const id = str(p.id);
          return (
            <label key={id} className="row gap">
              <input
                type="checkbox"
                style={{ width: "auto" }}
                checked={assigned.includes(id)}
                onChange={(e) => setAssigned((a) => (e.target.checked ? [...a, id] : a.filter((x) => x !== id)))}
              />
              {[str(p.name), str(p.specialization)].filter(Boolean).join(" · ")}
            </label>
          );
        })}
      </div>
      <div className="row gap">
        <select aria-label="Repeats" value={frequency} onChange={(e) => setFrequency(e.target.value)}>
          <option value="">Does not repeat</option>
          {["daily", "weekly", "monthly", "yearly"].map((f) => (
            <option key={f}>{f}</option>
          ))}
        </select>
        {frequency && (
          <>
            <input aria-label="Every" type="number" min={1} max={365} value={interval} onChange={(e) => setIntervalValue(Number(e.target.value) || 1)} />
            <input type="date" aria-label="Repeat until" value={until} onChange={(e) => setUntil(e.target.value)} />
          </>
        )}
      </div>
      <textarea aria-label="Description" value={description} onChange={(e) => setDescription(e.target.value)} />
      <input
        aria-label="Checklist item"
        placeholder="Add a checklist item and press Enter"
        value={item}
        onChange={(e) => setItem(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && item.trim()) {
            e.preventDefault();
            setChecklist((c) => [...c, item.trim()]);
            setItem("");
          }
        }}
      />
      {checklist.length > 0 && (
        <ul className="small">
          {checklist.map((c, i) => (
            <li key={i}>{c}</li>
          ))}
        </ul>
      )}
      <label className="row gap small">
        <input type="checkbox" style={{ width: "auto" }} checked={link} onChange={(e) => setLink(e.target.checked)} />
        Link to the consultation
      </label>
      {message && <p className={message.failed ? "error-text small" : "small"}>{message.text}</p>}
      <button type="button" className="btn primary small" disabled={busy || !title.trim()} aria-busy={busy} onClick={() => void create()}>
        {busy ? "Creating…" : "Create task"}
      </button>
    </Dialog>
  );
}
