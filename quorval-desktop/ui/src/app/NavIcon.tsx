/** Small line icons for the sidebar, drawn on a 20-unit grid in the text colour. */
const paths: Record<string, string> = {
  "/navomer": "M4 5h12v8H9l-4 3v-3H4z",
  "/plavex": "M10 3v3M10 14v3M3 10h3M14 10h3M6 6l2 2M12 12l2 2M14 6l-2 2M8 12l-2 2",
  "/scribe": "M10 3a2.5 2.5 0 0 1 2.5 2.5v4a2.5 2.5 0 0 1-5 0v-4A2.5 2.5 0 0 1 10 3zM5.5 9.5a4.5 4.5 0 0 0 9 0M10 14v3",
  "/plavex/workflows": "M4 6h8M12 3l3 3-3 3M16 14H8M8 11l-3 3 3 3",
  "/consultations": "M5 3h10v14H5zM8 7h4M8 10h4M8 13h2",
  "/patients": "M10 9a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM4 17a6 6 0 0 1 12 0",
  "/templates": "M4 4h12v12H4zM4 8h12M8 8v8",
  "/snippets": "M7 5l-4 5 4 5M13 5l4 5-4 5",
  search: "M9 14a5 5 0 1 0 0-10 5 5 0 0 0 0 10zM13 13l4 4",
  collapse: "M12 5l-5 5 5 5",
  expand: "M8 5l5 5-5 5",
};

export function NavIcon({ name }: { name: string }) {
  const d = paths[name];
  if (!d) return null;
  return (
    <svg className="nav-icon" width="18" height="18" viewBox="0 0 20 20" aria-hidden focusable="false">
      <path d={d} fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
