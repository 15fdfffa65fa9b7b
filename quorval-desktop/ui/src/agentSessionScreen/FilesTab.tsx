import { ListStateView } from "../ui/ListStateView";
import { listState } from "../ui/listState";
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "../api/client";
import { errorMessage, isApiError } from "../api/errors";
import { platform } from "../platform/platform";
import type { TranscriptItem } from "../agentSession";
import { eventsOfItems, summarizeBrowser } from "../liveView";

interface TaskFile {
  path: string;
  name: string;
  size: number;
  downloadable?: boolean;
}

const enc = encodeURIComponent;
export const previewLimitBytes = 256_000;
const previewable = new Set(["txt", "md", "json", "csv", "py", "js", "ts", "html", "xml", "yaml", "yml", "log"]);

/** Only small text files are previewed; anything else is offered as a download. */
export function canPreview(file: { name: string; size: number }): boolean {
  const ext = file.name.includes(".") ? file.name.split(".").pop()!.toLowerCase() : "";
  return previewable.has(ext) && file.size <= previewLimitBytes;
}

/** Each path segment is encoded on its own so a name cannot climb out of the file area. */
export function filePath(base: string, path: string): string {
  return base + "/" + path.split("/").filter((s) => s && s !== "." && s !== "..").map(enc).join("/");
}

function FileList({ title, base, files }: { title: string; base: string; files: TaskFile[] }) {
  const [preview, setPreview] = useState<{ path: string; text: string } | null>(null);
  const [line, setLine] = useState("");
  const open = async (f: TaskFile) => {
    setLine("");
    try {
      const { blob } = await api.getBinary(filePath(base, f.path));
      setPreview({ path: f.path, text: await blob.text() });
    } catch (e) {
      setLine(errorMessage(e, "Could not open the file."));
    }
  };
  const download = async (f: TaskFile) => {
    setLine("");
    try {
      const { blob } = await api.getBinary(filePath(base, f.path));
      const saved = await platform().saveFile(f.name, blob);
      if (saved) setLine("Saved " + f.name);
    } catch (e) {
      setLine(errorMessage(e, "Could not download the file."));
    }
  };
  return (
    <div className="file-list">
      <h3 className="small">{title}</h3>
      {files.length === 0 ? (
        <p className="muted small">No files yet.</p>
      ) : (
        <ul className="small">
          {files.map((f) => (
            <li key={f.path} className="row gap">
              {canPreview(f) ? (
                <button type="button" className="btn ghost tiny grow" onClick={() => void open(f)}>
                  {f.name}
                </button>
              ) : (
                <span className="grow">{f.name}</span>
              )}
              {f.downloadable !== false && (
                <button type="button" className="btn ghost tiny" onClick={() => void download(f)}>
                  Download
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {preview && <pre className="session-file-preview small">{preview.text}</pre>}
      {line && <p className="small muted">{line}</p>}
    </div>
  );
}

export function FilesTab({ sessionId, items = [] }: { sessionId: string; items?: TranscriptItem[] }) {
  const downloads = summarizeBrowser(eventsOfItems(items)).downloads;
  const sessionBase = `/harness/sessions/${enc(sessionId)}/files`;
  const workspaceBase = "/harness/workspace/files";
  const task = useQuery({ queryKey: ["session-files", sessionId], queryFn: () => api.get<{ files?: TaskFile[] }>(sessionBase), retry: false, refetchInterval: 20_000 });
  const saved = useQuery({
    queryKey: ["workspace-files"],
    queryFn: () => api.get<{ files?: TaskFile[]; enabled?: boolean }>(workspaceBase),
    retry: false,
  });
  const savedHidden = (saved.isError && isApiError(saved.error) && saved.error.status === 404) || saved.data?.enabled === false;
  return (
    <div className="files-tab">
      <ListStateView
        read={task}
        state={listState(task, (r) => r.files)}
        what="This task's files could not be loaded."
        loadingWhat="this task's files"
        loading={null}
        empty={<FileList title="Task outputs" base={sessionBase} files={[]} />}
      >
        {(files) => <FileList title="Task outputs" base={sessionBase} files={files} />}
      </ListStateView>
      {/* Only a 404 or a switched-off workspace hides it; any other failure says so with Retry. */}
      {!savedHidden && (
        <ListStateView
          read={saved}
          state={listState(saved, (r) => r.files)}
          what="Your saved workspace could not be loaded."
          loadingWhat="your saved workspace"
          loading={null}
          empty={<FileList title="Saved workspace" base={workspaceBase} files={[]} />}
        >
          {(files) => <FileList title="Saved workspace" base={workspaceBase} files={files} />}
        </ListStateView>
      )}
      {downloads.length > 0 && (
        <div className="file-list">
          <h3 className="small">Browser downloads</h3>
          <ul className="small">
            {downloads.map((d, i) => (
              <li key={i}>
                {d.filename} · {d.error ? "failed: " + d.error : "saved into the session workspace"}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
