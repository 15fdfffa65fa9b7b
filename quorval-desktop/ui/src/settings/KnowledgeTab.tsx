import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { appConfig } from "../api/config";
import { errorMessage, isDenied } from "../api/errors";
import { ListStateView } from "../ui/ListStateView";
import { listState, oneState } from "../ui/listState";
import { eventSocket } from "../api/eventSocket";
import { teamRole } from "../state/stores";
import { platform } from "../platform/platform";
import { cancelGoogleAuthorization, googleDriveConsent } from "../api/google";
import { useSessionStore } from "../state/sessionStore";
import {
  pickerAddress,
  documentStateText,
  isEhrDocument,
  lastImportText,
  ownDocumentCount,
  packReady,
  sizeText,
  uploadProblem,
  type DocumentLimits,
  type KnowledgeDocument,
  type LastImport,
} from "./knowledgeRules";
import { shortDate } from "./rules";

interface DriveStatus {
  available?: boolean;
  connected?: boolean;
  needs_reconnect?: boolean;
  google_email?: string | null;
  imported_count?: number;
  last_import?: LastImport | null;
  status?: string;
}

interface EhrLink {
  id: string;
  region: string;
  ehr_name?: string | null;
  ehr_email?: string | null;
  kb_shared?: boolean;
}

interface Pack {
  id: string;
  title: string;
  subtitle?: string | null;
  status: string;
  item_count?: number;
  subscriber_count?: number;
  subscribed?: boolean;
}

interface TeamAnswer {
  id: string;
  question: string;
  answer: string;
  verification?: { status?: string | null } | null;
}

const regions: [string, string][] = [
  ["GB", "United Kingdom"],
  ["US", "United States"],
  ["IN", "India"],
];

const arr = <T,>(reply: unknown, key: string): T[] => {
  if (Array.isArray(reply)) return reply as T[];
  const v = (reply as Record<string, unknown> | null)?.[key];
  return Array.isArray(v) ? (v as T[]) : [];
};

function EhrLinkSection({ onChanged }: { onChanged(): void }) {
  const read = useQuery({
    queryKey: ["knowledge", "ehr-links"],
    queryFn: async () => {
      const reply = await api.get<{ links?: EhrLink[]; active_link_id?: string | null }>("/auth/ehr/links");
      return { links: reply?.links ?? [], active: reply?.active_link_id ?? null };
    },
    retry: false,
  });
  const links = read.data;
  const [form, setForm] = useState<{ email: string; password: string; region: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    await read.refetch();
  };

  const active = links?.links.find((l) => l.id === links.active) ?? null;
  const run = async (body: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await body();
    } catch (e) {
      setError(errorMessage(e, "Something went wrong"));
    } finally {
      setBusy(false);
    }
  };

  // A read that failed is "not known": never "Link account" over a link that may exist.
  if (!links) {
    if (isDenied(read.error)) return null;
    return (
      <div className="stack tight settings-knowledge-block">
        <strong>Quorval EHR account</strong>
        <ListStateView read={read} state={oneState(read)} what="Whether your EHR account is linked could not be checked." loadingWhat="your EHR account link" loading={null} empty={null}>
          {() => null}
        </ListStateView>
      </div>
    );
  }
  if (active)
    return (
      <div className="stack tight settings-knowledge-block">
        <strong>{"Quorval EHR · " + (active.ehr_name || active.ehr_email || "linked account")}</strong>
        <p className="muted small">
          {active.kb_shared === false
            ? `Linked (${active.region}). Ask Quorval can use your EHR data, but knowledge-base files aren't shared across regions: this EHR is in a different region from your Quorval account.`
            : `Linked (${active.region}). Your EHR knowledge-base files are listed below and searched by Ask Quorval; this team's documents are available in the EHR.`}
        </p>
        <div>
          <button
            className="btn ghost small"
            disabled={busy}
            onClick={() =>
              void run(async () => {
                await api.delete(`/auth/ehr/link/${encodeURIComponent(active.id)}`);
                await load();
                onChanged();
              })
            }
          >
            Unlink
          </button>
        </div>
        {error && <p className="error-box">{error}</p>}
      </div>
    );
  return (
    <div className="stack tight settings-knowledge-block">
      <strong>Quorval EHR account</strong>
      <p className="muted small">Link your EHR account to share your knowledge base between the EHR and this app.</p>
      {form ? (
        <form
          className="stack tight"
          onSubmit={(e) => {
            e.preventDefault();
            const sent = form;
            void run(async () => {
              try {
                await api.post("/auth/ehr/link", { email: sent.email.trim(), password: sent.password, region: sent.region });
              } finally {
                // The EHR password is checked once; it never stays in the page.
                setForm((f) => (f ? { ...f, password: "" } : f));
              }
              setForm(null);
              await load();
              onChanged();
            });
          }}
        >
          <label className="field">
            <span>EHR email</span>
            <input type="email" value={form.email} onChange={(e) => setForm({ ...form, email: e.target.value })} />
          </label>
          <label className="field">
            <span>EHR password</span>
            <input type="password" value={form.password} autoComplete="off" onChange={(e) => setForm({ ...form, password: e.target.value })} />
          </label>
          <label className="field">
            <span>EHR region</span>
            <select value={form.region} onChange={(e) => setForm({ ...form, region: e.target.value })}>
              {regions.map(([code, name]) => (
                <option key={code} value={code}>
                  {name}
                </option>
              ))}
            </select>
          </label>
          <p className="muted small">
            Your password is checked with the EHR once and never stored. Knowledge-base files are shared only when the EHR is in the same region as
            your Quorval account; EHR data works either way.
          </p>
          <div className="row">
            <button className="btn primary small" type="submit" disabled={busy || !form.email.trim() || !form.password}>
              Link
            </button>
            <button className="btn ghost small" type="button" onClick={() => setForm(null)}>
              Cancel
            </button>
          </div>
        </form>
      ) : (
        <div>
          <button className="btn secondary small" onClick={() => setForm({ email: "", password: "", region: "GB" })}>
            Link account
          </button>
        </div>
      )}
      {error && <p className="error-box">{error}</p>}
    </div>
  );
}

function DriveSection({ reloadDocuments }: { reloadDocuments(): void }) {
  const queryClient = useQueryClient();
  const driveKey = ["knowledge", "drive"];
  const read = useQuery({ queryKey: driveKey, queryFn: () => api.get<DriveStatus>("/navomer/knowledge/drive"), retry: false });
  const drive = read.data;
  const setDrive = (next: DriveStatus | ((d: DriveStatus | undefined) => DriveStatus)) => queryClient.setQueryData<DriveStatus>(driveKey, next);
  const [consenting, setConsenting] = useState(false);
  const [waiting, setWaiting] = useState<"picking" | "resync" | null>(null);
  const [showSkipped, setShowSkipped] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const resyncSince = useRef(0);

  const refetch = read.refetch;
  const load = useCallback(async () => (await refetch()).data ?? null, [refetch]);

  useEffect(
    () =>
      eventSocket.subscribe("knowledge_drive_import_finished", () => {
        setWaiting(null);
        void load();
        reloadDocuments();
      }),
    [load, reloadDocuments],
  );

  useEffect(() => {
    if (waiting !== "resync") return;
    const timer = setInterval(() => {
      void load().then((d) => {
        const finished = Date.parse(d?.last_import?.finished_at ?? "");
        if (Number.isFinite(finished) && finished > resyncSince.current) setWaiting(null);
      });
    }, 5000);
    return () => clearInterval(timer);
  }, [waiting, load]);

  // Only an answer that says Drive is not offered hides it; a read that failed says so with Retry.
  if (!drive) {
    if (isDenied(read.error)) return null;
    return (
      <div className="stack tight settings-knowledge-block">
        <strong>Google Drive</strong>
        <ListStateView read={read} state={oneState(read)} what="Your Google Drive connection could not be checked." loadingWhat="your Google Drive connection" loading={null} empty={null}>
          {() => null}
        </ListStateView>
      </div>
    );
  }
  if (drive.available === false) return null;
  const connected = drive.connected === true;
  const expired = connected && drive.needs_reconnect === true;

  const act = async (body: () => Promise<void>) => {
    setError(null);
    try {
      await body();
    } catch (e) {
      // A cancelled consent arrives from the desktop as a plain sentence: nothing to show.
      setError(e instanceof Error && e.message ? errorMessage(e, "Google Drive could not be connected. Try again.") : null);
    }
  };

  const connect = () =>
    act(async () => {
      setConsenting(true);
      try {
        const consent = await googleDriveConsent();
        const next = await api.post<DriveStatus>("/navomer/knowledge/drive/connect", {
          code: consent.code,
          code_verifier: consent.codeVerifier,
          redirect_uri: consent.redirectUri,
        });
        setDrive(next);
      } finally {
        setConsenting(false);
      }
    });

  const last = drive.last_import;
  const skipped = last?.skipped ?? [];
  return (
    <div className="stack tight settings-knowledge-block">
      <strong>{"Google Drive" + (connected && drive.google_email ? ` · ${drive.google_email}` : "")}</strong>
      <p className="muted small">
        {expired
          ? "Google Drive access expired. Reconnect to keep importing."
          : connected
            ? "Pick files to add to your team's documents (open a folder to select the files inside it). Quorval only sees what you pick."
            : "Connect any Google account to import its documents into your team's knowledge base."}
      </p>
      {consenting ? (
        <div className="row">
          <span className="muted">Finish in your browser.</span>
          <button className="btn ghost small" onClick={() => void cancelGoogleAuthorization()}>
            Cancel
          </button>
        </div>
      ) : (
        <div className="row wrap">
          {(!connected || expired) && (
            <button className="btn secondary small" onClick={() => void connect()}>
              {expired ? "Reconnect" : "Connect"}
            </button>
          )}
          {connected && !expired && (
            <button
              className="btn secondary small"
              onClick={() =>
                void act(async () => {
                  const session = await api.post<{ path: string }>("/navomer/knowledge/drive/picker-session", {});
                  const address = pickerAddress(appConfig.apiBaseUrl, session.path);
                  if (!address) throw new Error("The Drive file picker could not be opened. Try again.");
                  await platform().openExternal(address);
                  setWaiting("picking");
                })
              }
            >
              Choose files
            </button>
          )}
          {connected && (drive.imported_count ?? 0) > 0 && (
            <button
              className="btn ghost small"
              title="Re-imports files you've edited in Google Drive since you added them, and removes ones you've deleted there. New files aren't picked up: use Choose files for those."
              onClick={() =>
                void act(async () => {
                  resyncSince.current = Date.now();
                  const reply = await api.post<DriveStatus>("/navomer/knowledge/drive/resync", {});
                  setDrive((d) => ({ ...d, ...reply }));
                  setWaiting(reply?.status === "syncing" ? "resync" : null);
                })
              }
            >
              Update from Drive
            </button>
          )}
          {connected && (
            <button
              className="btn ghost small"
              title="Disconnect Google Drive (imported documents stay)"
              aria-label="Disconnect Google Drive (imported documents stay)"
              onClick={() =>
                void act(async () => {
                  await api.delete("/navomer/knowledge/drive");
                  await load();
                })
              }
            >
              Disconnect
            </button>
          )}
        </div>
      )}
      {waiting === "picking" && <p className="muted small">Pick your files in the browser. They appear below as they are imported.</p>}
      {waiting === "resync" && <p className="muted small">Checking your imported files for changes…</p>}
      {connected && last && (
        <div className="stack tight">
          <span className="muted small">{lastImportText(last)}</span>
          {!last.error && skipped.length > 0 && (
            <>
              <button className="link-button" onClick={() => setShowSkipped((s) => !s)}>
                {(showSkipped ? "Hide" : "Show") + " skipped"}
              </button>
              {showSkipped && (
                <ul className="plain-list muted small">
                  {skipped.map((s, i) => (
                    <li key={i}>{`${s.name} — ${s.reason}`}</li>
                  ))}
                  {(last.skipped_count ?? 0) > skipped.length && <li>{`…and ${(last.skipped_count ?? 0) - skipped.length} more`}</li>}
                </ul>
              )}
            </>
          )}
        </div>
      )}
      {error && <p className="error-box">{error}</p>}
    </div>
  );
}

function Documents({ reloadSignal }: { reloadSignal: number }) {
  const user = useSessionStore((s) => s.user);
  const { canManage } = teamRole(user);
  const [docs, setDocs] = useState<KnowledgeDocument[] | null>(null);
  const [limits, setLimits] = useState<DocumentLimits | null>(null);
  const [failed, setFailed] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [problems, setProblems] = useState<string[]>([]);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);

  const load = useCallback(async () => {
    try {
      const reply = await api.get<{ documents?: KnowledgeDocument[]; limits?: DocumentLimits }>("/navomer/knowledge/documents");
      setDocs(arr<KnowledgeDocument>(reply, "documents"));
      if (reply?.limits) setLimits(reply.limits);
      setFailed(false);
    } catch {
      setFailed(true);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load, reloadSignal]);
  useEffect(() => eventSocket.subscribe("knowledge_document_updated", () => void load()), [load]);
  const busy = docs?.some((d) => d.status === "pending" || d.status === "processing") ?? false;
  useEffect(() => {
    if (!busy) return;
    const timer = setInterval(() => void load(), 20_000);
    return () => clearInterval(timer);
  }, [busy, load]);

  const own = docs ? ownDocumentCount(docs) : 0;
  const full = !!limits && own >= limits.max_documents;

  const upload = async (files: File[]) => {
    if (full || !files.length) return;
    setUploading(true);
    const lines: string[] = [];
    for (const file of files) {
      const problem = uploadProblem(file, limits);
      if (problem) {
        lines.push(problem);
        continue;
      }
      const body = new FormData();
      body.append("file", file);
      try {
        await api.upload("/navomer/knowledge/documents", body);
      } catch (e) {
        lines.push(`${file.name}: ${errorMessage(e, "Something went wrong")}`);
      }
    }
    setProblems(lines);
    setUploading(false);
    await load();
  };

  const act = async (body: () => Promise<unknown>) => {
    setError(null);
    try {
      await body();
      await load();
    } catch (e) {
      setError(errorMessage(e, "Something went wrong"));
    }
  };

  if (failed && !docs)
    return (
      <div className="row">
        <p className="error-box">Couldn’t load your team’s documents.</p>
        <button className="btn secondary small" onClick={() => void load()}>
          Try again
        </button>
      </div>
    );

  return (
    <div className="stack tight">
      <button
        type="button"
        className={full ? "settings-drop-zone full" : "settings-drop-zone"}
        disabled={full || uploading}
        onClick={() => input.current?.click()}
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          void upload([...e.dataTransfer.files]);
        }}
      >
        {uploading ? "Uploading…" : full ? "Document limit reached" : "Drop documents here, or browse"}
      </button>
      <input
        ref={input}
        type="file"
        multiple
        hidden
        aria-label="Team documents"
        accept={limits?.allowed_extensions.join(",")}
        onChange={(e) => {
          const files = [...(e.target.files ?? [])];
          e.target.value = "";
          void upload(files);
        }}
      />
      <span className="muted small">
        {limits
          ? `${limits.allowed_extensions.join(" ")} · up to ${sizeText(limits.max_file_bytes)} each · ${own} of ${limits.max_documents} used`
          : "PDF, Word, text, Markdown and images"}
      </span>
      {problems.length > 0 && (
        <ul className="plain-list error-text" aria-label="Upload problems">
          {problems.map((p, i) => (
            <li key={i}>{p}</li>
          ))}
        </ul>
      )}
      {error && <p className="error-box">{error}</p>}
      {docs && docs.length === 0 && (
        <p className="muted">No documents yet — try your referral pathways, prescribing policy or the on-call rota.</p>
      )}
      <ul className="plain-list">
        {(docs ?? []).map((d) => {
          const ehr = isEhrDocument(d);
          const mayDelete = !ehr && (canManage || (!!user && d.uploaded_by === user.id));
          return (
            <li key={d.id} className="row spread">
              <div className="stack tight">
                <strong>{d.title}</strong>
                <span className="muted small">
                  {[
                    typeof d.size_bytes === "number" ? sizeText(d.size_bytes) : null,
                    (ehr ? "From Quorval EHR · " : d.source === "drive" ? "Google Drive · " : "") +
                      [!ehr ? d.uploader_name : null, shortDate(d.created_at)].filter(Boolean).join(" · "),
                  ]
                    .filter(Boolean)
                    .join(" · ")}
                </span>
                <span className={d.status === "failed" ? "error-text" : "muted small"}>{documentStateText(d)}</span>
                {d.status === "ready" && d.status_detail && <span className="error-text">{d.status_detail}</span>}
              </div>
              <div className="row">
                {d.status === "failed" && !ehr && (
                  <button className="btn ghost small" onClick={() => void act(() => api.post(`/navomer/knowledge/documents/${encodeURIComponent(d.id)}/reindex`, {}))}>
                    Retry
                  </button>
                )}
                {mayDelete &&
                  (confirmDelete === d.id ? (
                    <>
                      <button
                        className="btn danger small"
                        onClick={() => {
                          setConfirmDelete(null);
                          void act(() => api.delete(`/navomer/knowledge/documents/${encodeURIComponent(d.id)}`));
                        }}
                      >
                        Delete
                      </button>
                      <button className="btn ghost small" onClick={() => setConfirmDelete(null)}>
                        Cancel
                      </button>
                    </>
                  ) : (
                    <button className="btn ghost small" aria-label={"Delete " + d.title} onClick={() => setConfirmDelete(d.id)}>
                      Delete
                    </button>
                  ))}
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export function KnowledgeTab() {
  const answersRead = useQuery({
    queryKey: ["knowledge", "team-answers"],
    queryFn: async () => {
      const reply = await api.get("/navomer/team-answers");
      return arr<TeamAnswer>(reply, "items").concat(arr<TeamAnswer>(reply, "answers"));
    },
    retry: false,
  });
  const mineRead = useQuery({
    queryKey: ["knowledge", "packs-mine"],
    queryFn: async () => {
      const reply = await api.get("/navomer/packs/mine");
      return arr<Pack>(reply, "items").concat(arr<Pack>(reply, "packs"));
    },
    retry: false,
  });
  const publishedRead = useQuery({
    queryKey: ["knowledge", "packs"],
    queryFn: async () => {
      const reply = await api.get("/navomer/packs");
      return arr<Pack>(reply, "items").concat(arr<Pack>(reply, "packs"));
    },
    retry: false,
  });
  const mine = mineRead.data;
  const [chosenTarget, setTarget] = useState<string | null>(null);
  const target = chosenTarget ?? mine?.[0]?.id ?? null;
  const [message, setMessage] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [title, setTitle] = useState("");
  const [subtitle, setSubtitle] = useState("");
  const [docsSignal, setDocsSignal] = useState(0);
  const reloadDocuments = useCallback(() => setDocsSignal((n) => n + 1), []);

  const load = () => Promise.all([answersRead.refetch(), mineRead.refetch(), publishedRead.refetch()]);

  const act = async (body: () => Promise<string>) => {
    if (busy) return;
    setBusy(true);
    setMessage(null);
    try {
      setMessage({ kind: "ok", text: await body() });
      await load();
    } catch (e) {
      setMessage({ kind: "error", text: errorMessage(e, "Something went wrong") });
    } finally {
      setBusy(false);
    }
  };

  const mineIds = new Set((mine ?? []).map((p) => p.id));
  // Discover lists only others' packs: until the clinic's own are known, it is not known which those are.
  const discoverState = listState(
    { ...publishedRead, isError: publishedRead.isError || mineRead.isError, error: publishedRead.error ?? mineRead.error, data: mine && publishedRead.data },
    (packs: Pack[]) => packs.filter((p) => !mineIds.has(p.id)),
  );

  return (
    <div className="stack">
      {message && <p className={message.kind === "ok" ? "notice success" : "error-box"}>{message.text}</p>}
      <section className="stack settings-section">
        <h3 className="section-title">Team documents</h3>
        <p className="muted small">Policies and protocols Ask Quorval searches for your whole team</p>
        <p className="muted">
          Upload your organisation’s policies and protocols once. When anyone on your team asks Ask Quorval how you do something, it searches these
          documents and answers from them, naming the document it used.
          <strong> For policies only: everything here is readable by your whole team, so don’t upload patient records.</strong>
        </p>
        <EhrLinkSection onChanged={reloadDocuments} />
        <DriveSection reloadDocuments={reloadDocuments} />
        <Documents reloadSignal={docsSignal} />
      </section>

      {!isDenied(mineRead.error) && (
        <section className="stack settings-section">
          <h3 className="section-title">Your answer packs</h3>
          <p className="muted small">Curate saved answers into a titled collection other clinics can subscribe to</p>
          <div className="row wrap">
            <input aria-label="Pack title" placeholder="Title" maxLength={120} value={title} onChange={(e) => setTitle(e.target.value)} />
            <input aria-label="Pack subtitle" placeholder="One-line subtitle" maxLength={200} value={subtitle} onChange={(e) => setSubtitle(e.target.value)} />
            <button
              className="btn primary small"
              disabled={busy || !packReady(title, subtitle)}
              onClick={() =>
                void act(async () => {
                  await api.post("/navomer/packs", { title: title.trim(), subtitle: subtitle.trim() });
                  setTitle("");
                  setSubtitle("");
                  return "Pack created — add answers, then publish";
                })
              }
            >
              New pack
            </button>
          </div>
          <ListStateView read={mineRead} what="Your answer packs could not be loaded." loadingWhat="your answer packs" loading={null} empty={null}>
            {(packs: Pack[]) => (
          <ul className="plain-list">
            {packs.map((p) => (
              <li key={p.id} className="row spread">
                <div className="stack tight">
                  <span>
                    <strong>{p.title}</strong> <span className="badge">{p.status === "published" ? "published" : "draft"}</span>
                  </span>
                  <span className="muted small">{`${p.subtitle ?? ""} · ${p.item_count ?? 0} answers · ${p.subscriber_count ?? 0} subscribers`}</span>
                </div>
                {p.status === "published" ? (
                  <button
                    className="btn ghost small"
                    disabled={busy}
                    onClick={() =>
                      void act(async () => {
                        await api.post(`/navomer/packs/${encodeURIComponent(p.id)}/unpublish`, {});
                        return "Unpublished";
                      })
                    }
                  >
                    Unpublish
                  </button>
                ) : (
                  <button
                    className="btn secondary small"
                    disabled={busy || !(p.item_count ?? 0)}
                    onClick={() =>
                      void act(async () => {
                        await api.post(`/navomer/packs/${encodeURIComponent(p.id)}/publish`, {});
                        return "Published — peers can now subscribe";
                      })
                    }
                  >
                    Publish
                  </button>
                )}
              </li>
            ))}
          </ul>
            )}
          </ListStateView>
        </section>
      )}

      {!isDenied(answersRead.error) && (
        <section className="stack settings-section">
          <h3 className="section-title">Team answers</h3>
          <p className="muted small">Answers your team saved from Ask Quorval — add them to a pack to share externally</p>
          {mine && mine.length > 0 && (
            <label className="field">
              <span>Add answers into</span>
              <select value={target ?? ""} onChange={(e) => setTarget(e.target.value)}>
                {mine.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.title}
                  </option>
                ))}
              </select>
            </label>
          )}
          <ListStateView
            read={answersRead}
            what="Your team's saved answers could not be loaded."
            loadingWhat="your team's saved answers"
            empty={<p className="muted">{'No saved answers yet — use "Save for team" under an answer in Ask Quorval.'}</p>}
          >
            {(answers: TeamAnswer[]) => (
            <ul className="plain-list">
              {answers.map((a) => (
                <li key={a.id} className="row spread">
                  <div className="stack tight">
                    <span>
                      <strong>{a.question}</strong>{" "}
                      {a.verification?.status && (
                        <span className="badge">{a.verification.status === "verified" ? "checked" : a.verification.status}</span>
                      )}
                    </span>
                    <span className="muted small">{a.answer}</span>
                  </div>
                  {target && (
                    <button
                      className="btn ghost small"
                      disabled={busy}
                      onClick={() =>
                        void act(async () => {
                          await api.post(`/navomer/packs/${encodeURIComponent(target)}/items`, { team_answer_id: a.id });
                          return "Added to pack";
                        })
                      }
                    >
                      Add
                    </button>
                  )}
                </li>
              ))}
            </ul>
            )}
          </ListStateView>
        </section>
      )}

      {!isDenied(publishedRead.error) && (
        <section className="stack settings-section">
          <h3 className="section-title">Discover packs</h3>
          <p className="muted small">Subscribe to peer-authored collections — their verified answers join your navomer's context</p>
          <ListStateView
            read={{ ...publishedRead, refetch: () => Promise.all([mineRead.isError && mineRead.refetch(), publishedRead.refetch()]) }}
            state={discoverState}
            what="Packs from other clinics could not be loaded."
            loadingWhat="packs from other clinics"
            empty={<p className="muted">No published packs from other clinics yet.</p>}
          >
            {(discover) => (
            <ul className="plain-list">
              {discover.map((p) => (
                <li key={p.id} className="row spread">
                  <div className="stack tight">
                    <strong>{p.title}</strong>
                    <span className="muted small">{p.subtitle}</span>
                  </div>
                  <button
                    className="btn secondary small"
                    disabled={busy}
                    onClick={() =>
                      void act(async () => {
                        const path = `/navomer/packs/${encodeURIComponent(p.id)}/subscribe`;
                        if (p.subscribed) {
                          await api.delete(path);
                          return "Unsubscribed";
                        }
                        await api.post(path);
                        return "Subscribed — answers now inform your navomer";
                      })
                    }
                  >
                    {p.subscribed ? "Subscribed" : "Subscribe"}
                  </button>
                </li>
              ))}
            </ul>
            )}
          </ListStateView>
        </section>
      )}
    </div>
  );
}
