import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../api/client";
import { errorMessage } from "../api/errors";
import { useBotsList } from "../state/featureStates";
import { useSessionStore } from "../state/sessionStore";
import { Dialog } from "../ui/Dialog";
import { useClinicalWrite } from "../ui/useClinicalWrite";
import { roomQueryKey } from "./roomApi";
import { initialTeam, memberLimit, roomTitleLimit, teamProblem, type RoomRecord, type TeamBot, type TeamDraft } from "./roomRules";
import "./rooms.css";
import { Button } from "../ui/Button";
import { ReadError } from "../ui/LoadError";
import { itemsOf, listState } from "../ui/listState";

export interface TeamEditorProps {
  /** The room being changed; without it a new team is made. */
  room?: RoomRecord;
  onClose(): void;
  /** Called with the saved room; a new team opens its page by default. */
  onSaved?(room: RoomRecord): void;
}

/** Creating a team (`?new=room`) or changing one: its name, lead, teammates and who can use it. */
export function TeamEditor({ room, onClose, onSaved }: TeamEditorProps) {
  const botsRead = useBotsList();
  const bots = itemsOf(listState(botsRead)) as TeamBot[];
  const user = useSessionStore((s) => s.user);
  const inClinic = !!user?.team;
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [draft, setDraft] = useState<TeamDraft | null>(() =>
    room
      ? { title: room.title, chiefId: room.chief_bot_id, memberIds: room.member_bot_ids ?? [], visibility: room.visibility ?? "private" }
      : null,
  );
  const [problem, setProblem] = useState<string | null>(null);
  // A new team saved again after a lost reply keeps its key, so the service makes it once.
  const write = useClinicalWrite(room ? `room:${room.id}` : "room-create");
  const saving = write.busy;
  const active = bots.filter((b) => !b.status || b.status === "active");
  const current = draft ?? initialTeam(bots);
  const label = room ? "Change team" : "New team";

  // Who can lead or join is known only from the teammates' answer: a failed read is not "add another teammate".
  if (!botsRead.data) {
    return (
      <Dialog label={label} onClose={onClose} className="card tpl-modal" layerClassName="overlay tpl-overlay">
        <h2 className="section-title">{label}</h2>
        {botsRead.isError ? <ReadError read={botsRead} what="Your teammates could not be loaded." /> : <p className="muted">Loading your teammates…</p>}
        <div className="row">
          <Button onClick={onClose}>Close</Button>
        </div>
      </Dialog>
    );
  }
  if (!current) {
    return (
      <Dialog label={label} onClose={onClose} className="card tpl-modal" layerClassName="overlay tpl-overlay">
        <h2 className="section-title">{label}</h2>
        <p>A team needs a team lead and at least one teammate. Add another teammate first.</p>
        <div className="row">
          <Button onClick={onClose}>
            Close
          </Button>
        </div>
      </Dialog>
    );
  }
  const change = (next: Partial<TeamDraft>) => {
    setDraft({ ...current, ...next });
    setProblem(null);
  };
  const toggle = (id: string, on: boolean) =>
    change({ memberIds: on ? [...current.memberIds.filter((m) => m !== id), id] : current.memberIds.filter((m) => m !== id) });

  async function save() {
    const found = teamProblem(current!, bots, inClinic);
    if (found) {
      setProblem(found);
      return;
    }
    const body = {
      title: current!.title.trim(),
      chief_bot_id: current!.chiefId,
      member_bot_ids: current!.memberIds.filter((id) => id !== current!.chiefId),
      visibility: current!.visibility,
    };
    const result = await write.run(
      (key) =>
        room
          ? api.patch<RoomRecord>(`/rooms/${encodeURIComponent(room.id)}`, body, { idempotencyKey: key })
          : api.post<RoomRecord>("/rooms", body, { idempotencyKey: key }),
      undefined,
      body,
    );
    if (result.status === "failed") setProblem(errorMessage(result.error, "Could not save the team."));
    if (result.status !== "done") return;
    const saved = result.value;
    queryClient.setQueryData(roomQueryKey(saved.id), saved);
    void queryClient.invalidateQueries({ queryKey: ["plavex-rooms"] });
    void queryClient.invalidateQueries({ queryKey: ["plavex-room-members", saved.id] });
    // Closing first: the launcher's own navigation would otherwise undo the move to the room.
    onClose();
    if (onSaved) onSaved(saved);
    else navigate(`/plavex/rooms/${encodeURIComponent(saved.id)}`);
  }

  return (
    <Dialog label={label} onClose={onClose} locked={saving} className="card tpl-modal" layerClassName="overlay tpl-overlay">
      <form
        className="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <h2 className="section-title">{label}</h2>
        <label className="field">
          <span className="label">Team name</span>
          <input
            className="input"
            data-autofocus
            maxLength={roomTitleLimit}
            value={current.title}
            onChange={(e) => change({ title: e.target.value })}
          />
        </label>
        <label className="field">
          <span className="label">Team lead</span>
          <select className="input" value={current.chiefId} onChange={(e) => change({ chiefId: e.target.value })}>
            <option value="">Choose…</option>
            {active.map((b) => (
              <option key={b.id} value={b.id}>
                {b.name}
              </option>
            ))}
          </select>
          <span className="muted small">
            Reads every request, routes it to the right teammate and keeps the team posted. It never operates apps itself.
          </span>
        </label>
        <fieldset className="field">
          <legend className="label">Teammates</legend>
          {active
            .filter((b) => b.id !== current.chiefId)
            .map((b) => (
              <label key={b.id} className="row">
                <input type="checkbox" checked={current.memberIds.includes(b.id)} onChange={(e) => toggle(b.id, e.target.checked)} />
                {b.name}
                {b.title ? <span className="muted small"> · {b.title}</span> : null}
              </label>
            ))}
          <span className="muted small">At most {memberLimit}.</span>
        </fieldset>
        <fieldset className="field">
          <legend className="label">Who can use it</legend>
          <label className="row">
            <input type="radio" name="visibility" checked={current.visibility === "private"} onChange={() => change({ visibility: "private" })} />
            Just me
          </label>
          <label className="row">
            <input type="radio" name="visibility" checked={current.visibility === "clinic"} onChange={() => change({ visibility: "clinic" })} />
            My clinic
          </label>
        </fieldset>
        {problem && (
          <p className="error-text" role="alert">
            {problem}
          </p>
        )}
        <div className="row">
          <button type="submit" className="btn primary" disabled={saving}>
            {room ? "Save team" : "Create team"}
          </button>
          <Button onClick={onClose} disabled={saving}>
            Cancel
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
