import { QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createQueryClient } from "../../src/api/queryClient";
import { useSessionStore } from "../../src/state/sessionStore";
import { TemplateEditor } from "../../src/templates/TemplateEditor";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const soap = { id: "sys1", name: "SOAP note", content: "S:\nO:", category: "Notes", description: null, is_system: true };

// Every screen is taken down after its test: one left up goes on updating while the next test runs.
const roots: Root[] = [];
function render(node: React.ReactNode) {
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  roots.push(root);
  act(() => root.render(<QueryClientProvider client={createQueryClient()}>{node}</QueryClientProvider>));
  return { host, root };
}

afterEach(() => {
  act(() => roots.splice(0).forEach((r) => r.unmount()));
  document.body.innerHTML = "";
  useSessionStore.setState({ user: null });
});

describe("template editor", () => {
  it("ShowsADefaultTemplateReadOnlyInEditMode", () => {
    useSessionStore.setState({ user: { id: "u1" } });
    const { host } = render(<TemplateEditor mode="edit" template={soap} onClose={() => undefined} onSaved={() => undefined} />);
    expect(host.textContent).toContain("Default templates cannot be edited. Duplicate this template to make your own version.");
    const fields = [...host.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>("input, textarea")];
    expect(fields.every((f) => f.disabled)).toBe(true);
    const save = [...host.querySelectorAll("button")].find((b) => b.textContent === "Save template")!;
    expect(save.disabled).toBe(true);
    // Opened with a category, the optional section starts open.
    expect(host.querySelector("details")!.open).toBe(true);
  });

  it("ClosesItselfWhenTheSignedInUserChanges", () => {
    useSessionStore.setState({ user: { id: "u1" } });
    const onClose = vi.fn();
    render(<TemplateEditor mode="duplicate" template={soap} onClose={onClose} onSaved={() => undefined} />);
    expect(onClose).not.toHaveBeenCalled();
    act(() => useSessionStore.setState({ user: { id: "u2" } }));
    expect(onClose).toHaveBeenCalled();
  });
});
