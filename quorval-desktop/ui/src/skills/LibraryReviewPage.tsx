import { useState } from "react";
import { useSessionStore } from "../state/sessionStore";
import { teamRole } from "../state/stores";
import { useLibraryReview } from "./catalogApi";
import { LibrarySheet } from "./LibraryTab";
import { catalogStatusLabel } from "./sharing";
import "./skills.css";
import { Pill } from "../ui/Pill";
import { Tabs } from "../ui/Tabs";
import { ListStateView } from "../ui/ListStateView";
import { countOf, itemsOf, listState } from "../ui/listState";

export function LibraryReviewPage() {
  const user = useSessionStore((s) => s.user);
  if (!teamRole(user).isAdmin)
    return (
      <section className="skills-page" data-screen="Library review">
        <h1 className="display">Library review</h1>
        <p className="muted">Library review is for Quorval's reviewers, who check skills before every clinic can install them.</p>
      </section>
    );
  return <ReviewQueue />;
}

function ReviewQueue() {
  const [all, setAll] = useState(false);
  const waiting = useLibraryReview(false);
  const list = useLibraryReview(all);
  // The open sheet follows its entry through every status: a decided entry leaves the waiting list,
  // and the sheet must stay to say what the decision did, with the entry's new state.
  const everything = useLibraryReview(true);
  const [openId, setOpenId] = useState<string | null>(null);
  const open = itemsOf(listState(everything)).find((e) => e.id === openId) ?? itemsOf(listState(list)).find((e) => e.id === openId);
  const waitingCount = countOf(listState(waiting));
  return (
    <section className="skills-page" data-screen="Library review">
      <h1 className="display">Library review</h1>
      <Tabs
        label="Library review"
        value={all ? "all" : "waiting"}
        onChange={(v) => setAll(v === "all")}
        items={[
          {
            id: "waiting",
            label: (
              <>
                Waiting {waitingCount !== null && <span className="muted small">{waitingCount}</span>}
              </>
            ),
          },
          { id: "all", label: "Everything" },
        ]}
      />
      <ListStateView
        read={list}
        state={listState(list)}
        what="The review queue could not be loaded."
        loadingWhat="the review queue"
        empty={<p className="muted">{all ? "Nothing in the library yet." : "Nothing is waiting for review."}</p>}
      >
        {(items) => (
      <ul className="skills-list">
        {items.map((e) => (
          <li key={e.id} className="card">
            <button className="link-button" onClick={() => setOpenId(e.id)}>
              {e.name}
            </button>
            <Pill>{catalogStatusLabel(e.status)}</Pill>
          </li>
        ))}
      </ul>
        )}
      </ListStateView>
      {open && <LibrarySheet entry={open} reviewer onClose={() => setOpenId(null)} />}
    </section>
  );
}
