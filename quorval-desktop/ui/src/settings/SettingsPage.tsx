import { useMemo } from "react";
import { teamRole } from "../state/stores";
import { DeviceSettingsTab, useDeviceTabAvailable } from "../device";
import { useSessionStore } from "../state/sessionStore";
import { IntegrationsTab } from "./IntegrationsTab";
import { KnowledgeTab } from "./KnowledgeTab";
import { PermissionsTab } from "./PermissionsTab";
import { ClinicTab, ProfileTab } from "./ProfileTab";
import { initialTab, visibleTabs } from "./rules";
import { TeamTab } from "./TeamTab";
import { VaultContacts } from "./VaultContacts";
import { VaultLogins } from "./VaultLogins";
import "./settings.css";
import { Tabs, tabPanelProps } from "../ui/Tabs";
import { useAddressTab } from "../ui/useAddressTab";

export function SettingsPage() {
  const user = useSessionStore((s) => s.user);
  const { isMember } = teamRole(user);
  const deviceTab = useDeviceTabAvailable();
  const tabs = useMemo(() => visibleTabs({ isMember, deviceTab }), [isMember, deviceTab]);
  // The tab lives in the address so Back returns to it; the device tab can appear only once the
  // worker and the device list have answered, so a requested "device" waits on the first tab.
  const [requested, setSelected] = useAddressTab<string>("profile");
  const current = tabs.find((t) => t.id === initialTab(requested, tabs)) ?? tabs[0];

  return (
    <section className="settings-page">
      <header className="settings-head">
        <p className="eyebrow">
          <span aria-hidden>⚙</span> Account control centre
        </p>
        <h1 className="display">Make Quorval yours.</h1>
        <p className="muted">Manage your clinical identity, practice and account from one place.</p>
      </header>
      <div className="settings-body">
        <Tabs label="Settings" idBase="settings" vertical className="settings-tabs" value={current.id} onChange={(t) => setSelected(t, "push")} items={tabs} />
        <div className="settings-content card" {...tabPanelProps("settings", current.id)}>
          <div className="stack tight settings-content-head">
            <h2 className="section-heading">{current.label}</h2>
            <p className="muted">{current.detail}</p>
          </div>
          {current.id === "profile" && <ProfileTab />}
          {current.id === "clinic" && <ClinicTab />}
          {current.id === "team" && <TeamTab />}
          {current.id === "permissions" && <PermissionsTab />}
          {current.id === "device" && <DeviceSettingsTab />}
          {current.id === "logins" && (
            <>
              <VaultLogins />
              <VaultContacts />
            </>
          )}
          {current.id === "knowledge" && <KnowledgeTab />}
          {current.id === "integrations" && <IntegrationsTab />}
        </div>
      </div>
    </section>
  );
}
