import { useState, type ReactNode } from "react";
import { useSearchParams } from "react-router";
import { Overview } from "./BotOverview";
import { type BotRecord } from "./botRules";
import { useFeatureOn } from "../state/features";
import { chatConfigureRequest, profileSections, searchSections, sectionOf, type ProfileSection } from "./profileRules";
import { BotRoutines, Skills } from "./ProfileSkills";
import { Identity, Instructions, ModelSection } from "./ProfileIdentity";
import { Permissions } from "./ProfilePermissions";
import { MemorySection } from "./ProfileMemory";
import { Access, Alerts, Visibility } from "./ProfileAccess";
import { History, ProfileFooter } from "./ProfileHistory";
import { Dialog } from "../ui/Dialog";

export function BotProfile({ bot, onClose, onChatConfigure }: { bot: BotRecord; onClose: () => void; onChatConfigure?: (text: string) => void }) {
  const chatConfiguration = useFeatureOn("chat_configuration");
  const [params, setParams] = useSearchParams();
  const section = sectionOf(params.get("profile"));
  const [search, setSearch] = useState("");
  const matches = searchSections(search);
  const open = (id: ProfileSection) => {
    const next = new URLSearchParams(params);
    next.set("profile", id);
    setParams(next, { replace: true });
  };
  return (
      <Dialog as="aside" label={`${bot.name}'s profile`} onClose={onClose} dismissOnOutside className="bp-sheet card" layerClassName="bots-overlay bp-overlay">
        <div className="bp-head">
          <h2 className="display">{bot.name}</h2>
          <button className="btn ghost small" aria-label="Close profile" onClick={onClose}>
            ×
          </button>
        </div>
        <input
          className="input"
          aria-label="Find a setting"
          placeholder="Find a setting"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && matches[0]) {
              open(matches[0].id);
              setSearch("");
            }
          }}
        />
        <nav className="bp-nav" aria-label="Sections">
          {matches.length === 0 ? (
            <p className="muted">No setting matches.</p>
          ) : (
            matches.map((s) => (
              <button key={s.id} className={s.id === section ? "bots-tab active" : "bots-tab"} aria-current={s.id === section} onClick={() => open(s.id)}>
                {s.label}
              </button>
            ))
          )}
        </nav>
        {chatConfiguration && bot.can_edit !== false && onChatConfigure && (
          <button className="btn ghost small" onClick={() => onChatConfigure(chatConfigureRequest(section))}>
            Change settings through chat
          </button>
        )}
        <section className="bp-section" aria-label={profileSections.find((s) => s.id === section)!.label}>
          <SectionBody section={section} bot={bot} onOpen={open} />
        </section>
        <ProfileFooter bot={bot} />
      </Dialog>
  );
}

function SectionBody({ section, bot, onOpen }: { section: ProfileSection; bot: BotRecord; onOpen(section: ProfileSection): void }): ReactNode {
  switch (section) {
    case "overview":
      return <Overview bot={bot} onOpen={onOpen} />;
    case "identity":
      return <Identity bot={bot} />;
    case "instructions":
      return <Instructions bot={bot} />;
    case "model":
      return <ModelSection bot={bot} />;
    case "permissions":
      return <Permissions bot={bot} />;
    case "access":
      return <Access bot={bot} />;
    case "routines":
      return <BotRoutines bot={bot} />;
    case "skills":
      return <Skills bot={bot} />;
    case "memory":
      return <MemorySection bot={bot} />;
    case "alerts":
      return <Alerts bot={bot} />;
    case "visibility":
      return <Visibility bot={bot} />;
    case "history":
      return <History bot={bot} />;
  }
}
