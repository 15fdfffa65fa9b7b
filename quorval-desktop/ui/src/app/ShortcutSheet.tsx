import { isDesktopHost } from "../platform/desktop";
import { shortcutLabel } from "../ui/format";
import { Dialog } from "../ui/Dialog";

export function ShortcutSheet({
  open,
  onClose,
  searchAvailable,
  botsOn,
  railPresent,
}: {
  open: boolean;
  onClose(): void;
  searchAvailable: boolean;
  botsOn: boolean;
  railPresent: boolean;
}) {
  if (!open) return null;
  const k = (key: string, shift = false) => shortcutLabel(key, { shift });
  const general: [string, string][] = [
    [k("K"), searchAvailable ? "Command palette and search" : "Command palette"],
    [k("\\"), "Collapse or expand the sidebar"],
    [`${k("+")} / ${k("−")} / ${k("0")}`, "Zoom in, out, or back to 100%"],
    ...(isDesktopHost() ? ([[k("M", true), "Bring Quorval to the front from any app"]] as [string, string][]) : []),
    ["?", "Show these shortcuts"],
  ];
  const conversations: [string, string][] = [
    ["Enter", "Send the message"],
    ["⇧Enter", "New line"],
    [k("F"), "Find in this conversation"],
    ...(botsOn ? ([[k("J"), "Show or hide a teammate's computer panel"]] as [string, string][]) : []),
  ];
  const plavex: [string, string][] = [
    ...(railPresent ? ([[k("\\", true), "Expand or collapse the Plavex rail"]] as [string, string][]) : []),
    ...(botsOn
      ? ([
          [`${k("1")} – ${k("9")}`, "Open a teammate's conversation"],
          [k("A", true), "Open Needs you (approvals)"],
          ["J / K", "Next / previous approval in Needs you"],
          ["A / D", "Allow once / deny the selected approval"],
        ] as [string, string][])
      : []),
  ];
  const palette: [string, string][] = [
    ["↑ / ↓", "Move through commands and results"],
    ["Enter", "Open"],
    ["Esc", "Close"],
  ];
  const sections: [string, [string, string][]][] = [
    ["General", general],
    ["Conversations", conversations],
    ["Plavex", plavex],
    ["In the command palette", palette],
  ];
  return (
      <Dialog label="Keyboard shortcuts" onClose={onClose} dismissOnOutside className="sheet card">
        <div className="row spread">
          <h2>Keyboard shortcuts</h2>
          <button className="btn ghost" onClick={onClose} autoFocus>
            Close
          </button>
        </div>
        {sections
          .filter(([, rows]) => rows.length)
          .map(([title, rows]) => (
            <section key={title}>
              <h3>{title}</h3>
              <dl className="shortcut-list">
                {rows.map(([keys, what]) => (
                  <div key={what} className="shortcut-row">
                    <dt>
                      <kbd>{keys}</kbd>
                    </dt>
                    <dd>{what}</dd>
                  </div>
                ))}
              </dl>
            </section>
          ))}
      </Dialog>
  );
}
