import { useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { Link } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { Dialog } from "../ui/Dialog";
import { runClinicalWrite } from "../ui/clinicalWrite";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { pathwaysQueryKey, usePathways } from "./roomApi";
import {
  editorStepsOf,
  newEditorStep,
  pathwayProgress,
  runStateLabels,
  stepLimit,
  stepsPayload,
  validatePathway,
  type Delegation,
  type EditorStep,
  type Pathway,
  type RoomEvent,
  type RoomMember,
  type RoomRecord,
} from "./roomRules";
import { Button } from "../ui/Button";
import { ListStateView } from "../ui/ListStateView";
import { listState } from "../ui/listState";

const enc = encodeURIComponent;
const busyMessage = "A pathway is in progress; finish or stop it first.";

interface EditorSeed {
  id: string | null;
  name: string;
  description: string;
  steps: EditorStep[];
}

export function PathwaysPanel({
  room,
  members,
  events,
  delegations,
  userId,
  onSchedule,
  onSetUpInChat,
}: {
  room: RoomRecord;
  members: RoomMember[];
  events: RoomEvent[];
  delegations: Delegation[];
  userId: string | undefined;
  onSchedule?(pathwayId: string): void;
  onSetUpInChat(): void;
}) {
  const query = usePathways(room.id);
  const queryClient = useQueryClient();
  const [editor, setEditor] = useState<EditorSeed | null>(null);
  const [starting, setStarting] = useState<Pathway | null>(null);
  const [removing, setRemoving] = useState<Pathway | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const statuses = useMemo(() => new Map(delegations.map((d) => [d.id, d.status])), [delegations]);
  const progress = useMemo(() => pathwayProgress(events, statuses), [events, statuses]);
  const running = progress?.state === "running" || progress?.state === "paused" || progress?.state === "halted";
  const editable = !!query.data?.can_edit && room.status !== "archived";
  const archived = room.status === "archived";
  const refresh = () => void queryClient.invalidateQueries({ queryKey: pathwaysQueryKey(room.id) });

  // Pausing, resuming and stopping the room's run are one target: a second press while one is in
  // flight sends nothing.
  const control = useClinicalWrite(`pathway-run:${room.id}`);
  async function act(path: string, fallback: string) {
    const result = await control.run((key) => api.post(`/rooms/${enc(room.id)}/pathway/${path}`, undefined, { idempotencyKey: key }), undefined, path);
    if (result.status === "done") setNotice(null);
    if (result.status === "failed") setNotice(errorMessage(result.error, fallback));
  }

  async function remove(p: Pathway) {
    const result = await runClinicalWrite(`pathway:${room.id}:${p.id}`, () => api.delete(`/rooms/${enc(room.id)}/pathways/${enc(p.id)}`));
    if (result.status === "done") {
      setRemoving(null);
      refresh();
    }
    if (result.status === "failed") setNotice(errorMessage(result.error, "Could not remove the pathway."));
  }

  const last = progress?.stages.at(-1);
  const lastDelegation = last?.delegationId ? delegations.find((d) => d.id === last.delegationId) : undefined;
  const handoff =
    progress?.state === "complete" && last?.state === "done" && lastDelegation?.child_session_id && lastDelegation.for?.id === userId
      ? lastDelegation.child_session_id
      : null;

  return (
    <aside className="rooms-pathways stack" aria-label="Workflows">
      <div>
        <h2 className="section-title">Workflows</h2>
        <p className="muted small">Defined steps, assigned teammates</p>
      </div>
      {progress && (
        <section className="card stack tight" aria-label="Pathway progress">
          <div className="row spread">
            <strong>{progress.name}</strong>
            <span className="badge">{runStateLabels[progress.state]}</span>
          </div>
          {progress.notice && <p className="small">{progress.notice}</p>}
          <ol className="plain-list small">
            {progress.stages.map((s) => (
              <li key={s.index} data-state={s.state}>
                {s.title || `Step ${s.index + 1}`} — {s.state.replace("_", " ")}
              </li>
            ))}
          </ol>
          <div className="row">
            {progress.state === "paused" && (
              <Button variant="primary" size="small" onClick={() => void act("continue", "Could not continue the pathway.")}>
                Continue
              </Button>
            )}
            {progress.state === "halted" && (
              <Button variant="primary" size="small" onClick={() => void act("continue", "Could not try the step again.")}>
                Try the step again
              </Button>
            )}
            {(progress.state === "paused" || progress.state === "halted") && (
              <Button size="small" onClick={() => void act("stop", "Could not stop the pathway.")}>
                Stop the pathway
              </Button>
            )}
            {handoff && (
              <Link className="link-button small" to={`/plavex/session/${enc(handoff)}`}>
                Open final handoff
              </Link>
            )}
          </div>
        </section>
      )}
      {notice && (
        <p className="error-text small" role="alert">
          {notice}
        </p>
      )}
      <ListStateView read={query} state={listState(query, (d) => d.pathways)} what="This room's workflows could not be loaded." loadingWhat="this room's workflows" empty={null}>
        {(pathways) => (
      <ul className="plain-list stack tight">
        {pathways.map((p) => (
          <li key={p.id} className="card stack tight">
            <strong>{p.name}</strong>
            {p.description && <span className="muted small">{p.description}</span>}
            <span className="muted small">{p.steps.length} steps</span>
            {removing?.id === p.id ? (
              <div className="stack tight" role="group" aria-label="Confirm removal">
                <p className="small">Remove "{p.name}" from this room? Work already started keeps going.</p>
                <div className="row">
                  <Button variant="danger" size="small" onClick={() => void remove(p)}>
                    Remove
                  </Button>
                  <Button size="small" onClick={() => setRemoving(null)}>
                    Keep it
                  </Button>
                </div>
              </div>
            ) : (
              <div className="row wrap">
                <button
                  type="button"
                  className="btn small primary"
                  disabled={archived}
                  onClick={() => (running ? setNotice(busyMessage) : setStarting(p))}
                >
                  Start
                </button>
                {editable && (
                  <button
                    type="button"
                    className="btn small"
                    onClick={() => setEditor({ id: p.id, name: p.name, description: p.description ?? "", steps: editorStepsOf(p.steps) })}
                  >
                    Edit
                  </button>
                )}
                {editable && (
                  <button
                    type="button"
                    className="btn small ghost"
                    onClick={() =>
                      setEditor({ id: null, name: `${p.name} (copy)`, description: p.description ?? "", steps: editorStepsOf(p.steps) })
                    }
                  >
                    Copy
                  </button>
                )}
                {onSchedule && (
                  <Button variant="ghost" size="small" onClick={() => onSchedule(p.id)}>
                    Schedule…
                  </Button>
                )}
                {editable && (
                  <Button variant="ghost" size="small" onClick={() => setRemoving(p)}>
                    Remove
                  </Button>
                )}
              </div>
            )}
          </li>
        ))}
      </ul>
        )}
      </ListStateView>
      {editable && (
        <div className="stack tight">
          {!!query.data?.templates?.length && (
            <label className="field">
              <span className="label">Start from</span>
              <select
                className="input"
                value=""
                onChange={(e) => {
                  const t = query.data?.templates.find((x) => x.id === e.target.value);
                  if (t) setEditor({ id: null, name: t.name, description: t.description ?? "", steps: editorStepsOf(t.steps) });
                }}
              >
                <option value="">Choose a template…</option>
                {query.data!.templates.map((t) => (
                  <option key={t.id} value={t.id}>
                    {t.name}
                  </option>
                ))}
              </select>
            </label>
          )}
          <div className="row">
            <Button size="small" onClick={() => setEditor({ id: null, name: "", description: "", steps: [newEditorStep()] })}>
              Open editor
            </Button>
            <Button variant="ghost" size="small" onClick={onSetUpInChat}>
              Set up in chat
            </Button>
          </div>
        </div>
      )}
      {editor && (
        <PathwayEditor
          room={room}
          members={members}
          seed={editor}
          onClose={() => setEditor(null)}
          onSaved={() => {
            setEditor(null);
            refresh();
          }}
        />
      )}
      {starting && (
        <StartPathway
          room={room}
          pathway={starting}
          onClose={() => setStarting(null)}
          onStarted={() => setStarting(null)}
        />
      )}
    </aside>
  );
}

function StartPathway({ room, pathway, onClose, onStarted }: { room: RoomRecord; pathway: Pathway; onClose(): void; onStarted(): void }) {
  const [subject, setSubject] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  // A room runs one pathway at a time: its start is one target, and a start whose reply was lost
  // is sent again with the same key, so the service makes it once.
  const write = useClinicalWrite(`pathway-start:${room.id}`);
  const busy = write.busy;
  async function start() {
    setProblem(null);
    const body = { subject: subject.trim() };
    const path = `/rooms/${enc(room.id)}/pathways/${enc(pathway.id)}/start`;
    const result = await write.run((key) => api.post(path, body, { idempotencyKey: key }), undefined, { path, body });
    if (result.status === "done") onStarted();
    if (result.status === "failed") setProblem(errorMessage(result.error, "Could not start the pathway."));
  }
  return (
    <Dialog label={`Start ${pathway.name}`} onClose={onClose} locked={busy} className="card tpl-modal" layerClassName="overlay tpl-overlay">
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void start();
        }}
      >
        <label className="field">
          <span className="label">What is it for? The subject travels into every step's brief.</span>
          <input className="input" data-autofocus maxLength={400} value={subject} onChange={(e) => setSubject(e.target.value)} />
        </label>
        {problem && (
          <p className="error-text" role="alert">
            {problem}
          </p>
        )}
        <div className="row">
          <button type="submit" className="btn primary" disabled={busy}>
            Start
          </button>
          <Button onClick={onClose}>
            Cancel
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function PathwayEditor({
  room,
  members,
  seed,
  onClose,
  onSaved,
}: {
  room: RoomRecord;
  members: RoomMember[];
  seed: EditorSeed;
  onClose(): void;
  onSaved(): void;
}) {
  const [name, setName] = useState(seed.name);
  const [description, setDescription] = useState(seed.description);
  const [steps, setSteps] = useState<EditorStep[]>(seed.steps);
  const [problem, setProblem] = useState<string | null>(null);
  const write = useClinicalWrite(`pathway-edit:${room.id}:${seed.id ?? "new"}`);
  const busy = write.busy;
  const inRoom = useMemo(() => new Set([room.chief_bot_id, ...(room.member_bot_ids ?? [])]), [room]);
  const choices = members.filter((m) => inRoom.has(m.id));

  const update = (key: string, next: Partial<EditorStep>) => {
    setSteps((list) => list.map((s) => (s.key === key ? { ...s, ...next } : s)));
    setProblem(null);
  };

  async function save() {
    const found = validatePathway(name, steps, inRoom);
    if (found) {
      setProblem(found);
      return;
    }
    const body = { name: name.trim(), description: description.trim() ? description.trim() : null, steps: stepsPayload(steps) };
    // A new pathway saved again after a lost reply keeps its key, so it is not made twice.
    const result = await write.run(
      (key) =>
        seed.id
          ? api.put(`/rooms/${enc(room.id)}/pathways/${enc(seed.id)}`, body, { idempotencyKey: key })
          : api.post(`/rooms/${enc(room.id)}/pathways`, body, { idempotencyKey: key }),
      undefined,
      body,
    );
    if (result.status === "done") onSaved();
    if (result.status === "failed") setProblem(errorMessage(result.error, "Could not save the pathway."));
  }

  return (
    <Dialog label={seed.id ? "Edit pathway" : "New pathway"} onClose={onClose} locked={busy} className="card tpl-modal rooms-editor" layerClassName="overlay tpl-overlay">
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label className="field">
          <span className="label">Name</span>
          <input className="input" data-autofocus maxLength={80} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="field">
          <span className="label">Description</span>
          <textarea className="input" maxLength={400} rows={2} value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <ol className="plain-list stack">
          {steps.map((s, i) => (
            <li key={s.key} className="card stack tight" aria-label={`Step ${i + 1}`}>
              <div className="row spread">
                <strong>Step {i + 1}</strong>
                <button
                  type="button"
                  className="btn ghost small"
                  onClick={() => setSteps((list) => list.filter((x) => x.key !== s.key))}
                >
                  Remove step
                </button>
              </div>
              <label className="field">
                <span className="label">Teammate</span>
                <select
                  className="input"
                  value={s.botId}
                  onChange={(e) => {
                    const m = members.find((x) => x.id === e.target.value);
                    update(s.key, { botId: e.target.value, ...(s.title.trim() || !m ? {} : { title: m.title || m.name }) });
                  }}
                >
                  <option value="">Choose…</option>
                  {s.botId && !inRoom.has(s.botId) && <option value={s.botId}>Not in this room</option>}
                  {choices.map((m) => (
                    <option key={m.id} value={m.id}>
                      {m.name}
                    </option>
                  ))}
                </select>
              </label>
              <label className="field">
                <span className="label">Title</span>
                <input className="input" maxLength={60} value={s.title} onChange={(e) => update(s.key, { title: e.target.value })} />
              </label>
              <label className="field">
                <span className="label">Instruction</span>
                <textarea className="input" maxLength={4000} rows={3} value={s.task} onChange={(e) => update(s.key, { task: e.target.value })} />
              </label>
              <label className="field">
                <span className="label">Done when</span>
                <input className="input" maxLength={1500} value={s.doneWhen} onChange={(e) => update(s.key, { doneWhen: e.target.value })} />
              </label>
              <label className="field">
                <span className="label">Deliverable</span>
                <input className="input" maxLength={1500} value={s.deliverable} onChange={(e) => update(s.key, { deliverable: e.target.value })} />
              </label>
              {i > 0 && (
                <label className="row small">
                  <input type="checkbox" checked={s.sideBySide} onChange={(e) => update(s.key, { sideBySide: e.target.checked })} />
                  Runs side by side with the step before it
                </label>
              )}
              <label className="row small">
                <input type="checkbox" checked={s.pause} onChange={(e) => update(s.key, { pause: e.target.checked })} />
                Pause for my decision after this step
              </label>
            </li>
          ))}
        </ol>
        <div className="row">
          <Button size="small" disabled={steps.length >= stepLimit} onClick={() => setSteps((l) => [...l, newEditorStep()])}>
            Add step
          </Button>
        </div>
        {problem && (
          <p className="error-text" role="alert">
            {problem}
          </p>
        )}
        <div className="row">
          <button type="submit" className="btn primary" disabled={busy}>
            Save pathway
          </button>
          <Button onClick={onClose} disabled={busy}>
            Cancel
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
